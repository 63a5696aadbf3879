// Serving: one io thread per CPU the process may use, or MURLA_IO_THREADS (io_thread.cpp),
// each watching every listening socket and serving the connections it takes or is handed,
// until a main socket fails or serving is stopped; and the serving phase, which listens
// at the configured address (or on the passed sockets) before it serves.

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
#include "server/serving/cpu_quota.h"
#include "server/serving/drain.h"
#include "server/serving/io_thread.h"
#include "server/serving/watchdog.h"
#include "service_manager/service_manager.h"
#include "system/write_all.h"

namespace murla {
namespace {

using IoThreads = std::vector<std::unique_ptr<IoThread>>;

// The sockets the loops accept on: the main listener's, then each side's.
void takeSockets(ServingState& serving, const Server& server, Listener& listener,
                 std::span<const SideListener> sides) {
    serving.sockets.clear();
    for (const auto& socket : listener.state->sockets) {
        AcceptingSocket& taken = serving.sockets.emplace_back();
        taken.listening = socket.get();
        taken.server = &server;
    }
    for (const SideListener& side : sides) {
        if (!side.listener->state) continue;
        for (const auto& socket : side.listener->state->sockets) {
            AcceptingSocket& taken = serving.sockets.emplace_back();
            taken.listening = socket.get();
            taken.server = side.server;
            taken.main = false;
        }
    }
}

// MURLA_IO_THREADS, or one per CPU the process may use; as many as can be made.
IoThreads makeIoThreads(ServingState& serving, std::string& failure) {
    IoThreads threads;
    const int wanted = serving.settings.ioThreads.value_or(availableCpus());
    for (int i = 0; i < wanted; ++i) {
        try {
            std::unique_ptr<IoThread> thread = makeIoThread(serving, failure);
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

// The loops join serving, where stopServing and an orderly stop find them; either may
// have come first.
void joinServing(ServingState& serving, const IoThreads& threads) {
    const std::lock_guard lock(serving.mutex);
    for (const auto& thread : threads) {
        serving.loops.push_back(thread.get());
    }
    if (serving.stopping.load()) {
        for (const auto& thread : threads)
            wakeToStop(*thread->connections.loop.mailbox);
    }
    if (serving.stopBegun.load()) {
        for (const auto& thread : threads)
            postCall(*thread->connections.loop.mailbox, beginDraining);
    }
}

// Runs every io thread but the first on a thread of its own, as many as can be had.
std::vector<std::thread> startOtherIoThreads(ServingState& serving, const IoThreads& threads) {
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
        const std::lock_guard lock(serving.mutex);
        serving.loops.resize(started);
        // The others' peers still name them: busy since the clock's start, they are
        // never handed a connection. They stay, but leave the sockets.
        for (std::size_t i = started; i < threads.size(); ++i) {
            threads[i]->connections.loop.epoll.reset();
        }
    }
    return running;
}

// serveListener, and whether a stop ended it.
ServingEnd serveToEnd(const Server& server, Listener& listener, ServingState& serving,
                      std::span<const SideListener> sides) {
    if (!listener.state) {
        return {.failure = listener.failure};
    }
    takeSockets(serving, server, listener, sides);
    std::string failure;
    const IoThreads threads = makeIoThreads(serving, failure);
    if (threads.empty()) {
        return {.failure = "serve: cannot make an event loop: " + describeError(errno)};
    }
    joinServing(serving, threads);
    std::vector<std::thread> running = startOtherIoThreads(serving, threads);
    const Watchdog watchdog(serving, watchdogInterval());
    runIoThread(*threads.front());
    for (std::thread& thread : running) {
        thread.join();
    }
    const std::lock_guard lock(serving.mutex);
    serving.loops.clear();
    if (!failure.empty()) return {.failure = std::move(failure)};
    return {.failure = "server stopped", .endedBy = EndedBy::Stop};
}

}  // namespace

std::string serveListener(const Server& server, Listener& listener, ServingState& serving,
                          std::span<const SideListener> sides) {
    return serveToEnd(server, listener, serving, sides).failure;
}

void stopServing(ServingState& serving) {
    const std::lock_guard lock(serving.mutex);
    serving.stopping.store(true);
    for (IoThread* thread : serving.loops) {
        wakeToStop(*thread->connections.loop.mailbox);
    }
}

namespace {

// The port, with its notices, and the listen host, which keeps every interface when empty.
Listener listenAtConfiguredAddress(const Server& server, const ServingSettings& settings,
                                   bool& portChosenBySystem) {
    const int err = server.state->streams.err;
    const std::string& host = settings.listenAddress;
    if (host.starts_with(kUnixScheme)) {
        debugNotice(err, "Listening and serving HTTP on " + host);
        return listenUnix({.path = host.substr(kUnixScheme.size()),
                           .mode = settings.socketMode,
                           .group = settings.socketGroup});
    }
    std::string port = settings.port;
    if (port.empty()) {
        port = kDefaultPort;
        debugNotice(err, "Environment variable PORT is undefined. Using port :8080 by default");
    } else {
        debugNotice(err, "Environment variable PORT=\"" + port + "\"");
    }
    const std::string address = tcpListenAddress(host, port);
    debugNotice(err, "Listening and serving HTTP on " + address);
    Listener listener = listen(address);
    portChosenBySystem = port.find_first_not_of('0') == std::string::npos;
    return listener;
}

}  // namespace

ServingEnd serveConfigured(const Server& server, const ServingSettings& settings,
                           std::span<const SideListener> sides) {
    const int err = server.state->streams.err;
    bool portChosenBySystem = false;
    Listener listener;
    if (const std::vector<int> passed = passedSockets(); !passed.empty()) {
        listener = listenOn(passed);
        debugNotice(err, "Listening and serving HTTP on " +
                             (listener.state ? listeningAddresses(listener) : "passed sockets"));
    } else {
        listener = listenAtConfiguredAddress(server, settings, portChosenBySystem);
    }
    ServingState serving{.settings = settings};
    if (listener.state) {
        // Nobody could reach a port the system picked without being told which.
        if (portChosenBySystem) {
            logging::info("Listening on port " + std::to_string(listener.port));
        }
        // Before READY=1: a service manager may stop the service as soon as it is told.
        if (settings.stopTimeout) offerOrderlyStop(serving, *settings.stopTimeout);
        notifyReady(listeningAddresses(listener));
    }
    ServingEnd end = serveToEnd(server, listener, serving, sides);
    withdrawOrderlyStop(end.endedBy);
    debugNotice(err, "[ERROR] " + end.failure);
    end.addressUnreadable = listener.addressUnreadable;
    return end;
}

}  // namespace murla
