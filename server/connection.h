#pragma once
// One accepted connection: its requests read, driven and answered in turn. While it
// waits for a next request it holds nothing but this record; a request's parser and
// buffers come from the loop's spares while the request is read, handled and written.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>

#include "server/context.h"
#include "server/context_state.h"
#include "server/loop.h"
#include "server/request_parser.h"
#include "server/server.h"
#include "server/task.h"

namespace murla {

inline constexpr std::uint32_t kHeaderLimit = 1'052'672;  // 1 MiB and 4 KiB

enum class Phase : std::uint8_t {
    Reading,   // waiting for a request, or for the rest of one
    Handling,  // its handler waits for work done elsewhere
    Writing,   // the answer did not fit the socket at once
    Draining,  // refused: reading what the client still sends, then closing
    Closed,    // a free record
};

struct Connection {
    int fd = -1;
    Phase phase = Phase::Closed;
    bool readable = false;  // an edge came and reads have not yet drained the socket
    bool writable = true;
    bool hungUp = false;  // the peer's FIN (or an error) is queued behind whatever data
    TimerKind timer = TimerKind::None;
    std::uint8_t timerList = 0;  // which of the loop's lists, while `timer` is not None
    std::uint8_t peerSize = 0;
    ConnectionState shared;  // what every request of the connection reads
    std::uint32_t drained = 0;
    const Server* server = nullptr;
    RequestSlot* slot = nullptr;
    Connection* previous = nullptr;  // in its timer list, or the next free record
    Connection* next = nullptr;
    Clock::time_point deadline{};
    // "host:port"; "[v6%zone]:port" takes at most 39 + 1 + 15 + 8 bytes.
    std::array<char, 64> peer{};
};

struct RequestSlot {
    RequestSlot() : arena(arenaBytes.data(), arenaBytes.size()) {}
    RequestSlot(const RequestSlot&) = delete;
    RequestSlot& operator=(const RequestSlot&) = delete;

    std::array<std::byte, 2048> arenaBytes;
    std::pmr::monotonic_buffer_resource arena;
    std::optional<RequestParser> parser;
    std::string input;          // read but not yet parsed: a head in parts, pipelined requests
    std::size_t headBytes = 0;  // of the head parsed so far

    ContextState state;
    Context context;
    std::string decodedPath;
    std::string head;
    bool withBody = false;
    std::size_t sent = 0;  // of head and body
    Task task;
};

// Takes an accepted socket into the loop; closes it when there is no room.
void openConnection(Loop& loop, const Server& server, int fd, const sockaddr_storage& peer,
                    socklen_t peerSize);
// The socket's readiness changed.
void onReady(Loop& loop, Connection& connection, std::uint32_t events);
// Reads on where a turn's reads stopped.
void onRevisit(Loop& loop, Connection& connection);
// A waiting request's handler may have ended.
void onResumed(Loop& loop, Connection& connection);
// Its time limit passed.
void onExpired(Loop& loop, Connection& connection);
// Serving ends: every connection closes, waiting requests are abandoned.
void closeAll(Loop& loop);

}  // namespace murla
