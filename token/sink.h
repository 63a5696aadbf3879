#pragma once
// A sink: the held token written to a file of the operator's choosing for programs that
// read one, atomically, with its mode, owner and group, after every change, and a
// command run after each write. Writes and commands run on threads of the sink's own,
// so that neither an answer nor a renewal ever waits for them.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/result.h"
#include "token/token_record.h"

namespace murla {

enum class SinkFormat : std::uint8_t {
    Token,  // the access token alone, with a line feed
    Json,   // the body GET /api/token answers
};

// One credential's sink, read once at start; owner and group already resolved.
struct SinkSettings {
    std::string path{};  // absolute
    SinkFormat format = SinkFormat::Token;
    std::uint32_t mode = 0640;
    uid_t owner = 0;  // the service's own unless given
    gid_t group = 0;
    // The program's path and its arguments; empty: no command.
    std::vector<std::string> command{};
    std::chrono::seconds commandTimeout{30};  // MURLA_SINK_COMMAND_TIMEOUT
    std::string searchPath{};                 // PATH for the command's environment
};

// Who the service is, as far as giving a file away goes.
struct FileGiver {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups{};  // supplementary
    bool mayChown = false;        // CAP_CHOWN in its effective set
};

FileGiver thisProcessAsGiver();

// Why `giver` may not give a file to `owner` and `group` ("" when it may): without
// CAP_CHOWN only its own user, and a group it is in.
std::string ownershipRefusal(const FileGiver& giver, uid_t owner, gid_t group);

// What the sink's file holds for `record`: nothing for an empty access token or one
// that has expired (a loaded token the start renews at once, say).
std::optional<std::string> sinkContent(SinkFormat format, const Token& record);

// Replaces the sink's file with `content`: a temporary file in the same directory
// (created 0600), written, synced, given its owner, group and mode, renamed into
// place, then the directory synced. The failure's text names the step and the path.
Result<void> writeSinkFile(const SinkSettings& settings, std::string_view content);

// Told of what fails; each may be empty. Called on the sink's threads.
struct SinkEvents {
    std::function<void()> writeFailed{};
    std::function<void()> commandFailed{};
};

struct Sink;
struct TokenKeeper;

struct SinkDeleter {
    void operator()(Sink* sink) const;
};
// Stopping a sink kills a command that still runs and waits for its threads.
using SinkPointer = std::unique_ptr<Sink, SinkDeleter>;

// Starts `keeper`'s sink and adds it to the keeper's observers: before loadToken, as
// observers are. The keeper must outlive it, and hold no new token once it is gone. A failed write
// is retried at the next change, or after `retry`.
SinkPointer startSink(TokenKeeper& keeper, SinkSettings settings, SinkEvents events,
                      std::chrono::milliseconds retry = std::chrono::seconds(60));

}  // namespace murla
