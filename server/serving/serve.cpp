// Serving: one io thread per CPU the process may use, or MURLA_IO_THREADS (io_thread.cpp),
// each watching every listening socket and serving the connections it takes or is handed,
// until a main socket fails or stop() is called; and the serving phase's run, which
// listens at the configured address (or on the passed sockets) before it serves.

#include "server/serving/serve.h"

#include <pthread.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

#include "logging/logging.h"
#include "server/http/debug_notice.h"
#include "server/http/server.h"
#include "server/http/server_state.h"
#include "server/net/listen.h"
#include "server/net/listener_state.h"
#include "server/net/unix_listen.h"
#include "server/serving/drain.h"
#include "server/serving/io_thread.h"
#include "server/serving/watchdog.h"
#include "service_manager/service_manager.h"
#include "system/write_all.h"

namespace murla {
namespace {

using IoThreads = std::vector<std::unique_ptr<IoThread>>;

// One io thread per CPU of the affinity mask, as many as can be made.
IoThreads makeIoThreads(ListenerState& state, const Server& server,
                        std::span<const SideListener> sides, std::string& failure) {
    IoThreads threads;
    for (int i = 0; i < state.ioThreads; ++i) {
        try {
            std::unique_ptr<IoThread> thread = makeIoThread(state, server, sides, failure);
            if (!thread) break;
            threads.push_back(std::move(thread));
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    for (const auto& thread : threads) {
        for (const auto& other : threads) {
            if (other != thread) thread->peers.push_back(other.get());
        }
    }
    return threads;
}

// The loops join the listener's serving, where stop() and an orderly stop find them;
// either may have come first.
void joinServing(ListenerState& state, const IoThreads& threads) {
    const std::lock_guard lock(state.mutex);
    for (const auto& thread : threads) {
        state.serving.push_back(thread.get());
    }
    if (state.stopping.load()) {
        for (const auto& thread : threads)
            wakeToStop(*thread->loop.mailbox);
    }
    if (state.stopBegun.load()) {
        for (const auto& thread : threads)
            postCall(*thread->loop.mailbox, beginDraining);
    }
}

// Runs every io thread but the first on a thread of its own, as many as can be had.
std::vector<std::thread> startOtherIoThreads(ListenerState& state, const IoThreads& threads) {
    std::vector<std::thread> running;
    std::size_t started = 1;
    for (; started < threads.size(); ++started) {
        try {
            running.emplace_back([thread = threads[started].get()] {
                // Told apart from the main thread (the first io thread) in top -H and ps -L.
                ::pthread_setname_np(::pthread_self(), "murla-io");
                runIoThread(*thread);
            });
        } catch (const std::exception&) {
            // No thread (or no memory) for more: serve on the io threads there are. The
            // loops that never ran leave the sockets to the others.
            break;
        }
    }
    if (started < threads.size()) {
        const std::lock_guard lock(state.mutex);
        state.serving.resize(started);
        // The others' peers still name them: busy since the clock's start, they are
        // never handed a connection. They stay, but leave the sockets.
        for (std::size_t i = started; i < threads.size(); ++i) {
            threads[i]->loop.epoll.reset();
        }
    }
    return running;
}

// `serve`, and whether a stop ended it.
ServingEnd serveToEnd(const Server& server, Listener& listener,
                      std::span<const SideListener> sides) {
    if (!listener.state) {
        return {.failure = listener.failure};
    }
    ListenerState& state = *listener.state;
    std::string failure;
    const IoThreads threads = makeIoThreads(state, server, sides, failure);
    if (threads.empty()) {
        return {.failure = "serve: cannot make an event loop: " + describeError(errno)};
    }
    joinServing(state, threads);
    std::vector<std::thread> running = startOtherIoThreads(state, threads);
    const Watchdog watchdog(state, watchdogInterval());
    runIoThread(*threads.front());
    for (std::thread& thread : running) {
        thread.join();
    }
    const std::lock_guard lock(state.mutex);
    state.serving.clear();
    if (!failure.empty()) return {.failure = std::move(failure)};
    return {.failure = "server stopped", .endedBy = EndedBy::Stop};
}

}  // namespace

std::string serve(const Server& server, Listener& listener, std::span<const SideListener> sides) {
    return serveToEnd(server, listener, sides).failure;
}

void stop(const Listener& listener) {
    if (!listener.state) {
        return;
    }
    ListenerState& state = *listener.state;
    const std::lock_guard lock(state.mutex);
    state.stopping.store(true);
    for (IoThread* thread : state.serving) {
        wakeToStop(*thread->loop.mailbox);
    }
}

namespace {

// The port, with its notices, and the listen host, which keeps every interface when empty.
Listener listenAtConfiguredAddress(const Server& server, bool& portChosenBySystem) {
    const int err = server.state->streams.err;
    const std::string& host = server.state->listenAddress;
    if (host.starts_with(kUnixScheme)) {
        debugNotice(err, "Listening and serving HTTP on " + host);
        return listenUnix({.path = host.substr(kUnixScheme.size()),
                           .mode = server.state->socketMode,
                           .group = server.state->socketGroup});
    }
    std::string port = server.state->port;
    if (port.empty()) {
        port = "8080";
        debugNotice(err, "Environment variable PORT is undefined. Using port :8080 by default");
    } else {
        debugNotice(err, "Environment variable PORT=\"" + port + "\"");
    }
    const std::string address = host.empty() ? ":" + port : joinHostPort(host, port);
    debugNotice(err, "Listening and serving HTTP on " + address);
    Listener listener = listen(address);
    portChosenBySystem = port.find_first_not_of('0') == std::string::npos;
    return listener;
}

}  // namespace

ServingEnd run(const Server& server, std::span<const SideListener> sides) {
    const int err = server.state->streams.err;
    bool portChosenBySystem = false;
    Listener listener;
    if (const std::vector<int> passed = passedSockets(); !passed.empty()) {
        listener = listenOn(passed);
        debugNotice(err, "Listening and serving HTTP on " +
                             (listener.state ? listeningAddresses(listener) : "passed sockets"));
    } else {
        listener = listenAtConfiguredAddress(server, portChosenBySystem);
    }
    if (listener.state) {
        if (server.state->ioThreads) listener.state->ioThreads = *server.state->ioThreads;
        // Nobody could reach a port the system picked without being told which.
        if (portChosenBySystem) {
            logging::info("Listening on port " + std::to_string(listener.port));
        }
        // Before READY=1: a service manager may stop the service as soon as it is told.
        if (server.state->stopTimeout) offerOrderlyStop(listener.state, *server.state->stopTimeout);
        notifyReady(listeningAddresses(listener));
    }
    ServingEnd end = serveToEnd(server, listener, sides);
    withdrawOrderlyStop(end.endedBy);
    debugNotice(err, "[ERROR] " + end.failure);
    end.addressUnreadable = listener.addressUnreadable;
    return end;
}

}  // namespace murla
