#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <thread>

#include "server/clock_text.h"
#include "server/connection.h"
#include "server/listen.h"
#include "server/listener_state.h"
#include "text/text.h"

namespace murla {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Running out of descriptors, buffers or memory passes; the listener has not failed.
bool isTemporary(const error_code& error) {
    if (error.category() != boost::system::system_category()) {
        return false;
    }
    const int code = error.value();
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

void writeAcceptRetry(const Server& server, std::string_view failure,
                      std::chrono::milliseconds pause) {
    std::string line = server.journalErr ? "<4>" : "";
    appendLocalDateTime(line, std::time(nullptr), " ");
    line.append(" http: Accept error: ");
    line.append(failure);
    line.append("; retrying in ");
    appendDuration(line, pause);
    line.push_back('\n');
    writeAll(server.streams.err, line);
}

struct Accepted {
    int fd = -1;  // -1: the queue is empty, or `error` says why not
    asio::ip::tcp::endpoint peer;
    error_code error;
};

// Takes the next queued connection without waiting. Connections that went away while
// queued are passed over, as Asio's own accept does.
Accepted acceptQueued(int listenFd) {
    Accepted accepted;
    for (;;) {
        socklen_t size = static_cast<socklen_t>(accepted.peer.capacity());
        const int fd =
            ::accept4(listenFd, accepted.peer.data(), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            accepted.peer.resize(size);
            accepted.fd = fd;
            return accepted;
        }
        const int code = errno;
        if (code == EINTR || code == ECONNABORTED || code == EPROTO) {
            continue;
        }
        if (code != EAGAIN && code != EWOULDBLOCK) {
            accepted.error = error_code(code, boost::system::system_category());
        }
        return accepted;
    }
}

using IoContexts = std::vector<std::unique_ptr<asio::io_context>>;

void startConnection(const Server& server, asio::io_context& target, Accepted& accepted) {
    error_code error;
    asio::ip::tcp::socket socket(target);
    socket.assign(accepted.peer.protocol(), accepted.fd, error);
    if (error) {
        ::close(accepted.fd);
        return;
    }
    // A connection that fails beyond the recovery's reach (no memory for its buffers)
    // ends alone; the failure must not escape into the io thread and end the process.
    asio::co_spawn(target, serveConnection(server, std::move(socket), accepted.peer),
                   [](const std::exception_ptr&) {});
}

// Each readiness of the listener empties its queue at once: a connection taken one per
// pass of a busy io context would wait behind every request queued on it. Connections
// go round `contexts`; a main socket's loop (`endsServing`) stops them all when it ends.
asio::awaitable<void> acceptLoop(const Server& server, ListenerState& state,
                                 ListeningSocket& socket, const IoContexts& contexts,
                                 std::string& failure, bool endsServing) {
    asio::ip::tcp::acceptor& acceptor = socket.acceptor;
    int temporaryFailures = 0;
    std::size_t next = 0;
    for (;;) {
        Accepted accepted = acceptQueued(acceptor.native_handle());
        error_code error = accepted.error;
        if (accepted.fd >= 0) {
            temporaryFailures = 0;
            startConnection(server, *contexts[next], accepted);
            next = (next + 1) % contexts.size();
            continue;
        }
        if (!error) {
            std::tie(error) = co_await acceptor.async_wait(asio::socket_base::wait_read,
                                                           asio::as_tuple(asio::use_awaitable));
        }
        if (state.stopping.load()) {
            if (failure.empty()) failure = "server stopped";
            break;
        }
        if (!error) {
            continue;
        }
        const std::string text = "accept tcp " + socket.addressText + ": " + error.message();
        if (!isTemporary(error)) {
            if (failure.empty()) failure = text;
            break;
        }
        const std::chrono::milliseconds pause = acceptPause(++temporaryFailures);
        writeAcceptRetry(server, text, pause);
        socket.pause->expires_after(pause);
        co_await socket.pause->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!endsServing) {
        writeAll(server.streams.err,
                 (server.journalErr ? "<3>" : "") + failure + "; no longer accepting\n");
        co_return;
    }
    for (const auto& context : contexts) {
        context->stop();
    }
}

// A side listener's acceptor moves onto the io context that runs the accept loops, so
// that it needs no thread of its own.
bool moveAcceptor(ListeningSocket& socket, asio::io_context& to) {
    error_code error;
    const auto protocol = socket.acceptor.local_endpoint(error).protocol();
    const int fd = error ? -1 : socket.acceptor.release(error);
    if (error) {
        return false;
    }
    socket.acceptor = asio::ip::tcp::acceptor(to);
    socket.acceptor.assign(protocol, fd, error);
    if (error) {
        ::close(fd);
    } else {
        socket.acceptor.native_non_blocking(true, error);
    }
    socket.pause.emplace(to);
    return !error;
}

}  // namespace

std::chrono::milliseconds acceptPause(int failures) {
    std::chrono::milliseconds pause{5};
    for (int i = 1; i < failures && pause < std::chrono::seconds(1); ++i) {
        pause *= 2;
    }
    return std::min<std::chrono::milliseconds>(pause, std::chrono::seconds(1));
}

std::string serve(const Server& server, Listener& listener, std::span<const SideListener> sides) {
    if (!listener.state) {
        return listener.failure;
    }
    ListenerState& state = *listener.state;
    asio::io_context& first = *state.contexts.front();
    std::string failure;
    // The first main loop to end ends serving: it stops every context.
    for (const auto& socket : state.sockets) {
        socket->pause.emplace(first);
        asio::co_spawn(first, acceptLoop(server, state, *socket, state.contexts, failure, true),
                       asio::detached);
    }
    std::vector<std::string> sideFailures(sides.size());
    for (std::size_t i = 0; i < sides.size(); ++i) {
        ListenerState* side = sides[i].listener->state.get();
        if (side == nullptr) continue;
        for (const auto& socket : side->sockets) {
            if (moveAcceptor(*socket, first)) {
                asio::co_spawn(first,
                               acceptLoop(*sides[i].server, *side, *socket, state.contexts,
                                          sideFailures[i], false),
                               asio::detached);
            }
        }
    }

    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < state.contexts.size(); ++i) {
        try {
            guards.push_back(asio::make_work_guard(*state.contexts[i]));
            threads.emplace_back([context = state.contexts[i].get()] { context->run(); });
        } catch (const std::exception&) {
            // No thread (or no memory) for more: serve on the io threads there are.
            if (guards.size() > threads.size()) guards.pop_back();
            state.contexts.erase(state.contexts.begin() + static_cast<std::ptrdiff_t>(i),
                                 state.contexts.end());
            break;
        }
    }
    first.run();
    for (std::thread& thread : threads) {
        thread.join();
    }
    guards.clear();
    boost::system::error_code ignored;
    for (const auto& socket : state.sockets) {
        socket->acceptor.close(ignored);
    }
    // A side's acceptors and timers now belong to the main listener's io context, which
    // may go before the side's listener does.
    for (const SideListener& side : sides) {
        if (ListenerState* sideState = side.listener->state.get()) {
            sideState->sockets.clear();
        }
    }
    return failure;
}

void stop(const Listener& listener) {
    if (!listener.state) {
        return;
    }
    ListenerState& state = *listener.state;
    state.stopping.store(true);
    asio::post(*state.contexts.front(), [&state] {
        boost::system::error_code ignored;
        for (const auto& socket : state.sockets) {
            socket->acceptor.close(ignored);
            if (socket->pause) {
                socket->pause->cancel();
            }
        }
    });
}

}  // namespace murla
