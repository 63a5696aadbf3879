// Accepting: every io thread watches every listening socket and takes a few connections
// per readiness, keeping each or handing it to a loop that serves clearly fewer; a
// temporary failure rests the socket for a pause the loops share, a lasting one ends
// serving (a main socket) or that socket's accepting (a side's).

#include "server/serving/accept.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <ctime>

#include "logging/line_writer.h"
#include "server/http/connection.h"
#include "server/http/server_state.h"
#include "server/net/listener_state.h"
#include "server/serving/io_thread.h"
#include "system/stream_write.h"
#include "text/duration.h"
#include "text/local_time.h"

namespace murla {
namespace {

// Connections taken per readiness of a socket: the others stay queued for this loop's
// next turn or for another loop, so a burst spreads over the io threads.
constexpr int kAcceptsPerTurn = 8;

// A new connection stays with the loop that took it unless another serves clearly
// fewer (by this many, or a quarter) and still turns. The socket wakes the first idle
// loop in a fixed order, so connections that come one at a time would otherwise all
// land on one loop.
constexpr std::size_t kSpreadSlack = 4;
constexpr std::chrono::milliseconds kStuckAfter{100};

IoThread& loopFor(IoThread& thread) {
    const std::size_t mine = thread.connections.open.load(std::memory_order_relaxed);
    if (mine <= kSpreadSlack) return thread;
    const Clock::rep now = thread.connections.loop.now.time_since_epoch().count();
    const Clock::rep stuck = std::chrono::duration_cast<Clock::duration>(kStuckAfter).count();
    IoThread* fewest = &thread;
    std::size_t least = mine;
    for (IoThread* other : thread.peers) {
        const std::size_t open = other->connections.open.load(std::memory_order_relaxed);
        const Clock::rep since = other->connections.loop.busySince.load(std::memory_order_relaxed);
        if (open < least && (since == 0 || now - since < stuck)) {
            fewest = other;
            least = open;
        }
    }
    return mine > least + std::max(kSpreadSlack, least / 4) ? *fewest : thread;
}

// The connection goes to the loop chosen for it, or stays here when that loop has ended.
void takeConnection(IoThread& thread, const Server& server, int fd, const sockaddr_storage& peer,
                    socklen_t size) {
    IoThread& chosen = loopFor(thread);
    chosen.connections.open.fetch_add(1, std::memory_order_relaxed);
    if (&chosen != &thread) {
        if (handOver(*chosen.connections.loop.mailbox,
                     {.fd = fd, .target = &server, .peer = peer, .peerSize = size})) {
            return;
        }
        chosen.connections.open.fetch_sub(1, std::memory_order_relaxed);
        thread.connections.open.fetch_add(1, std::memory_order_relaxed);
    }
    openConnection(thread.connections.loop, server, fd, peer, size);
}

void setWatched(IoThread& thread, Watched& watched, bool in) {
    if (watched.inSet == in) return;
    if (!in) {
        unwatch(thread.connections.loop, watched.socket->listening->fd.get());
        watched.inSet = false;
        return;
    }
    // Every loop watches the socket; a connection wakes one of them, not all.
    watched.inSet = watch(thread.connections.loop, watched.socket->listening->fd.get(),
                          EPOLLIN | EPOLLEXCLUSIVE, &watched, kListenerKind);
}

logging::LineStream errorLines(const Server& server) {
    return {.fd = server.state->streams.err, .journal = server.state->journalErr};
}

void writeAcceptRetry(const Server& server, std::string_view failure,
                      std::chrono::milliseconds pause) {
    std::string line;
    appendLocalDateTime(line, std::time(nullptr), " ");
    line.append(" http: Accept error: ");
    line.append(failure);
    line.append("; retrying in ");
    appendDuration(line, pause);
    line.push_back('\n');
    logging::writeLines(errorLines(server), logging::Level::Warning, line);
}

// Running out of descriptors, buffers or memory passes; the socket has not failed.
bool isTemporary(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void restAccepting(IoThread& thread, Watched& watched, const std::string& failure) {
    AcceptPause& pause = watched.socket->pause;
    {
        const std::lock_guard lock(pause.mutex);
        if (thread.connections.loop.now >= pause.until) {
            const std::chrono::milliseconds length = acceptPause(++pause.failures);
            pause.until = thread.connections.loop.now + length;
            writeAcceptRetry(*watched.socket->server, failure, length);
        }
        pause.failing.store(true);
        watched.resume = pause.until;
    }
    setWatched(thread, watched, false);
}

void endAccepting(IoThread& thread, Watched& watched, const std::string& failure) {
    setWatched(thread, watched, false);
    if (watched.socket->main) {
        endServing(thread, failure);
        return;
    }
    if (!watched.socket->ended.exchange(true)) {
        logging::writeLines(errorLines(*watched.socket->server), logging::Level::Error,
                            failure + "; no longer accepting\n");
    }
}

}  // namespace

std::chrono::milliseconds acceptPause(int failures) {
    std::chrono::milliseconds pause{5};
    for (int i = 1; i < failures && pause < std::chrono::seconds(1); ++i) {
        pause *= 2;
    }
    return std::min<std::chrono::milliseconds>(pause, std::chrono::seconds(1));
}

bool watchListeners(IoThread& thread) {
    for (Watched& watched : thread.watched) {
        setWatched(thread, watched, true);
        if (!watched.inSet) return false;
    }
    return true;
}

void acceptFrom(IoThread& thread, Watched& watched) {
    AcceptingSocket& socket = *watched.socket;
    if (socket.ended.load()) {
        setWatched(thread, watched, false);
        return;
    }
    for (int taken = 0; taken < kAcceptsPerTurn;) {
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        const int fd = ::accept4(socket.listening->fd.get(), reinterpret_cast<sockaddr*>(&peer),
                                 &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            if (socket.pause.failing.load(std::memory_order_relaxed)) {
                const std::lock_guard lock(socket.pause.mutex);
                socket.pause.failures = 0;
                socket.pause.failing.store(false);
            }
            takeConnection(thread, *socket.server, fd, peer, size);
            ++taken;
            continue;
        }
        const int error = errno;
        // Connections that went away while queued are passed over.
        if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) return;
        const std::string failure =
            "accept tcp " + socket.listening->addressText + ": " +
            boost::system::error_code(error, boost::system::system_category()).message();
        if (isTemporary(error)) {
            restAccepting(thread, watched, failure);
        } else {
            endAccepting(thread, watched, failure);
        }
        return;
    }
}

std::chrono::steady_clock::time_point resumeAccepting(IoThread& thread) {
    auto next = std::chrono::steady_clock::time_point::max();
    for (Watched& watched : thread.watched) {
        if (watched.inSet || watched.socket->ended.load()) continue;
        if (watched.resume <= thread.connections.loop.now) setWatched(thread, watched, true);
        if (!watched.inSet) next = std::min(next, watched.resume);
    }
    return next;
}

// The sockets are marked ended before this runs, so no loop watches them again.
void stopAccepting(IoThread& thread) {
    for (Watched& watched : thread.watched) {
        setWatched(thread, watched, false);
    }
}

}  // namespace murla
