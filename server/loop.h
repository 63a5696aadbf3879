#pragma once
// One io thread's event loop: an edge-triggered epoll set holding the listening sockets
// (shared by every loop, each woken alone) and this thread's connections, the mailbox
// through which work done elsewhere resumes a waiting request, and the time limits,
// checked by the loop itself.

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "server/listener.h"
#include "server/serve.h"
#include "server/server.h"
#include "text/unique_fd.h"

namespace murla {

struct Connection;
struct Loop;
struct ListenerState;
struct ListeningSocket;
struct RequestSlot;

struct Mailbox;

// One wait of awaitCallback: the coroutine that waits, and where it is resumed.
struct Suspension {
    std::coroutine_handle<> waiting;
    std::shared_ptr<Mailbox> mailbox;   // null off the frame's loops: resumed in place
    Connection* connection = nullptr;   // whose request waits
    std::atomic<bool> resumed{false};   // the Resume was called (or the wait failed)
    bool resumedWhileStarting = false;  // called on this thread before `start` returned
    bool abandoned = false;             // the wait failed: a letter must not resume it
};

// Where a request that waits is resumed: written from any thread, read by one loop.
// It outlives its loop for as long as a resume may still come; one that comes after
// the loop has ended is dropped.
struct Mailbox {
    std::mutex mutex;
    std::vector<std::shared_ptr<Suspension>> letters;
    bool closed = false;
    bool stopping = false;  // serving ends: the loop returns when it reads this
    UniqueFd wake;          // eventfd: written when the first letter lands
};

// Posts a letter, or drops it when the loop has ended.
void post(Mailbox& mailbox, std::shared_ptr<Suspension> letter);

// The loop this thread runs and the connection whose request it drives now.
extern thread_local Loop* runningLoop;
extern thread_local Connection* drivenConnection;
// Tells the loop to return.
void wakeToStop(Mailbox& mailbox);

using Clock = std::chrono::steady_clock;

// What a connection's deadline ends: reading a head, waiting for the next request, or
// the reading after a refusal.
enum class TimerKind : std::uint8_t { None, Header, KeepAlive, Drain };

// Connections whose limit has the same length, oldest deadline first: arming appends,
// so each list stays sorted without a search.
struct TimerList {
    std::chrono::milliseconds length{};
    Connection* first = nullptr;
    Connection* last = nullptr;
};

// A socket this loop accepts on, and the server whose requests arrive through it.
struct Watched {
    ListeningSocket* socket = nullptr;
    const Server* server = nullptr;
    bool main = true;          // its failure ends serving; a side's ends only its accepting
    bool inSet = false;        // in the epoll set now (out while an accept pause lasts)
    Clock::time_point resume;  // when a pause ends
};

struct Loop {
    Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    ~Loop();

    UniqueFd epoll;
    std::shared_ptr<Mailbox> mailbox;
    std::vector<Watched> watched;
    ListenerState* state = nullptr;
    std::string* failure = nullptr;  // serving's end, the first main failure; under `state`'s mutex
    Clock::time_point now;           // read once per turn of the loop

    std::vector<TimerList> timers;
    // The connections live in blocks that never move; a free one is reused first.
    std::vector<std::unique_ptr<Connection[]>> blocks;
    Connection* free = nullptr;
    // A request's parser and answer buffers, held only while it is incomplete, waits or
    // is being written; kept for the next request up to a few.
    std::vector<std::unique_ptr<RequestSlot>> spareSlots;
    std::atomic<std::size_t> slotsHeld{0};  // written by the loop's thread only
    // Every read lands here first; only what a request leaves unparsed is copied out.
    std::unique_ptr<char[]> readBuffer;
    // Connections whose turn ended with bytes still unread: the socket gives no new
    // edge for them, so the loop comes back to them itself.
    struct Revisit {
        Connection* connection;
        int fd;  // the record may have been closed and reused meanwhile
    };
    std::vector<Revisit> revisit;
};

inline constexpr std::size_t kReadBufferSize = 64 * 1024;

// Makes a loop that watches `state`'s sockets for `server` and each side's sockets for
// its own server; null when its epoll set cannot be made.
std::unique_ptr<Loop> makeLoop(ListenerState& state, const Server& server,
                               std::span<const SideListener> sides, std::string& failure);
// Ends serving with `failure` (the first one given wins): every loop returns.
void endServing(Loop& loop, const std::string& failure);
// Serves until stopped or a main socket fails.
void runLoop(Loop& loop);

// Limits, by the loop's clock; the lengths of Header and KeepAlive are the server's,
// zero being none.
void armTimer(Loop& loop, Connection& connection, TimerKind kind);
void disarmTimer(Loop& loop, Connection& connection);

}  // namespace murla
