#pragma once
// One accepted connection: its requests read, driven and answered in turn. While it
// waits for a next request it holds nothing but this record; a request's parser and
// buffers come from the io thread's spares while the request is read, handled and
// written.

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <type_traits>

#include "server/http/context.h"
#include "server/http/context_state.h"
#include "server/http/park.h"
#include "server/http/request_parser.h"
#include "server/http/server.h"
#include "server/loop/loop.h"
#include "server/loop/task.h"

namespace murla {

struct ConnectionPool;
struct RequestSlot;

inline constexpr std::uint32_t kHeaderLimit = 1'052'672;  // 1 MiB and 4 KiB
// No route reads a large body: a longer one is refused (413) before it is read.
inline constexpr std::uint64_t kBodyLimit = 64 * 1024;

// Where a connection stands; each stage is entered by one function of connection.cpp,
// which sets the time limit with it.
enum class Stage : std::uint8_t {
    AwaitingHead,  // accepted, nothing read yet: the first head's limit runs from the accept
    Idle,          // kept alive between requests: holds nothing but the record
    Reading,       // a request's head or body is being read
    Handling,      // its handler runs, or waits for work done elsewhere
    Writing,       // an answer (or the interim 100) waits for the socket
    Lingering,     // half-closed after the last answer: the client's bytes are read and dropped
    Parked,        // its handler parked the request: no slot, its ParkedRequest in the pool
    Closed,        // a free record
};

// The one empty line a client may send before a request (after the last one's body,
// say): it starts no request, so a kept connection stays idle through it.
enum class EmptyLine : std::uint8_t {
    None,
    Begun,   // its carriage return came alone
    Passed,  // it came whole: the next bytes start a request
};

// What the connection's timer ends when it expires.
enum class TimerKind : std::uint8_t {
    None,
    Header,     // reading one head
    KeepAlive,  // waiting for the next request
    Body,       // the body, from the end of its head (or the 100) to its last byte
    Send,       // between two writes of an answer
    Linger,     // the reading after the last answer
    Park,       // a parked request's wait
};

struct Connection {
    TimerNode timer;  // first: the loop's expiry names the record by it
    int fd = -1;
    Stage stage = Stage::Closed;
    TimerKind limit = TimerKind::None;  // what `timer` means while armed
    bool readable = false;              // an edge came and reads have not yet drained the socket
    bool writable = true;
    bool hungUp = false;  // the peer's FIN (or an error) is queued behind whatever data
    std::uint8_t peerSize = 0;
    EmptyLine emptyLine = EmptyLine::None;  // what came of it since the last request
    ConnectionState shared;                 // what every request of the connection reads
    std::uint32_t dropped = 0;              // bytes read and dropped while it lingers
    const Server* server = nullptr;
    RequestSlot* slot = nullptr;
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
    bool unfed = false;         // `input` holds bytes the parser has not yet been offered
    std::size_t headBytes = 0;  // of the head parsed so far

    ContextState state;
    Context context;
    std::string decodedPath;
    std::string parkedMethod;  // a parked request's method, while its answer is written
    std::string head;
    bool withBody = false;
    bool interim = false;  // `head` is the 100 Continue: the request's body comes next
    bool refused = false;  // `head` is a refusal: the client may still be sending
    std::size_t sent = 0;  // of head and body
    Task task;
};

// The loop's kind for a connection.
inline constexpr std::size_t kConnectionKind = 0;

static_assert(std::is_standard_layout_v<Connection> && offsetof(Connection, timer) == 0,
              "the loop's timer names its record");
static_assert(sizeof(Connection) <= 128, "an idle kept connection holds its record alone");

inline Connection& recordOf(TimerNode& timer) {
    return *reinterpret_cast<Connection*>(&timer);
}

// Takes an accepted socket, already counted in the pool's `open`, into the loop's pool;
// closes it when there is no room.
void openConnection(Loop& loop, const Server& server, int fd, const sockaddr_storage& peer,
                    socklen_t peerSize);
// Closes an accepted socket, counted in the pool's `open`, that the loop will not serve.
void dropConnection(Loop& loop, int fd);
// The loop's callbacks: the socket's readiness changed; a time limit passed; a waiting
// request's handler may have ended.
void onConnectionReady(Loop& loop, void* connection, std::uint32_t events);
void onConnectionExpired(Loop& loop, TimerNode& timer);
void onConnectionResumed(Loop& loop, void* connection);
// Reads on where the last turn's reads stopped; true when some still wait.
bool revisitConnections(Loop& loop);
// The record is free again: the socket closes, the pending access-log line is written.
void closeConnection(Loop& loop, Connection& connection);
// An orderly stop reached the connection: closed between requests, or its request in
// progress made its last (or the next one's, when that was already read behind it).
void endKeepAlive(Loop& loop, Connection& connection);
// Serving ends: the connection closes, a waiting request is abandoned.
void abandonConnection(Loop& loop, Connection& connection);
// A parked request's wait has ended: its parker's answer goes out.
void answerParked(Loop& loop, Connection& connection, ParkEnd why);

}  // namespace murla
