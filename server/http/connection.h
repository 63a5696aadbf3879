#pragma once
// One accepted connection: its requests read, driven and answered in turn. While it
// waits for a next request it holds nothing but this record; a request's parser and
// buffers come from the io thread's spares while the request is read, handled and
// written.

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <vector>

#include "server/http/context.h"
#include "server/http/context_state.h"
#include "server/loop/loop.h"
#include "server/http/request_parser.h"
#include "server/http/server.h"
#include "server/loop/task.h"

namespace murla {

struct IoThread;
struct RequestSlot;

inline constexpr std::uint32_t kHeaderLimit = 1'052'672;  // 1 MiB and 4 KiB

// Where a connection stands; each stage is entered by one function of connection.cpp,
// which sets the time limit with it.
enum class Phase : std::uint8_t {
    AwaitingHead,  // accepted, nothing read yet: the first head's limit runs from the accept
    Idle,          // kept alive between requests: holds nothing but the record
    Reading,       // a request's head or body is being read
    Handling,      // its handler runs, or waits for work done elsewhere
    Writing,       // an answer (or the interim 100) waits for the socket
    Lingering,     // half-closed after the last answer: the client's bytes are read and dropped
    Closed,        // a free record
};

// What the connection's timer ends when it expires.
enum class TimerKind : std::uint8_t {
    None,
    Header,     // reading one head
    KeepAlive,  // waiting for the next request
    Body,       // between two reads of a body
    Send,       // between two writes of an answer
    Linger,     // the reading after the last answer
};

struct Connection {
    TimerNode timer;  // first: the loop's expiry names the record by it
    int fd = -1;
    Phase phase = Phase::Closed;
    TimerKind limit = TimerKind::None;  // what `timer` means while armed
    bool readable = false;              // an edge came and reads have not yet drained the socket
    bool writable = true;
    bool hungUp = false;  // the peer's FIN (or an error) is queued behind whatever data
    std::uint8_t peerSize = 0;
    ConnectionState shared;  // what every request of the connection reads
    std::uint32_t drained = 0;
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
    std::string head;
    bool withBody = false;
    bool interim = false;  // `head` is the 100 Continue: the request's body comes next
    bool refused = false;  // `head` is a refusal: the client may still be sending
    std::size_t sent = 0;  // of head and body
    Task task;
};

// One io thread's connections: records in blocks that never move (a free one is reused
// first), the spare request slots, and the buffer every read lands in first.
struct ConnectionPool {
    std::vector<std::unique_ptr<Connection[]>> blocks;
    Connection* free = nullptr;
    std::vector<std::unique_ptr<RequestSlot>> spareSlots;
    // Only the pool's thread writes it, with plain stores: a relaxed atomic so that
    // requestsHeld may read it from elsewhere.
    std::atomic<std::size_t> slotsHeld{0};
    // Connections open or handed to this pool's loop: the accepting loops read it to
    // spread new connections. The loop that takes a connection adds it, this one's
    // thread takes it off.
    std::atomic<std::size_t> open{0};
    std::unique_ptr<char[]> readBuffer;
    // Connections whose turn ended with bytes still unread: the socket gives no new
    // edge for them, so the io thread comes back to them itself.
    struct Revisit {
        Connection* connection;
        int fd;  // the record may have been closed and reused meanwhile
    };
    std::vector<Revisit> revisit;
};

inline constexpr std::size_t kReadBufferSize = 64 * 1024;
// The loop's kind for a connection.
inline constexpr std::size_t kConnectionKind = 0;

// Takes an accepted socket, already counted in the pool's `open`, into the io thread;
// closes it when there is no room.
void openConnection(IoThread& thread, const Server& server, int fd, const sockaddr_storage& peer,
                    socklen_t peerSize);
// The loop's callbacks: the socket's readiness changed; a time limit passed; a waiting
// request's handler may have ended.
void onConnectionReady(Loop& loop, void* connection, std::uint32_t events);
void onConnectionExpired(Loop& loop, TimerNode& timer);
void onConnectionResumed(Loop& loop, void* connection);
// Reads on where the last turn's reads stopped; true when some still wait.
bool revisitConnections(IoThread& thread);
// Serving ends: every connection closes, waiting requests are abandoned.
void closeAll(IoThread& thread);

}  // namespace murla
