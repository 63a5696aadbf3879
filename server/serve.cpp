// Serving: one loop per io thread, each watching every listening socket and serving the
// connections it takes itself, until a main socket fails or stop() is called; and the
// serving phase's run, which listens at the configured address (or on the passed
// sockets) before it serves.

#include "server/serve.h"

#include <memory>
#include <thread>
#include <vector>

#include "logging/logging.h"
#include "server/access_log_flush.h"
#include "server/debug_notice.h"
#include "server/listener_state.h"
#include "server/loop.h"
#include "server/server_state.h"
#include "server/service_manager.h"
#include "text/text.h"

namespace murla {

std::string serve(const Server& server, Listener& listener, std::span<const SideListener> sides) {
    if (!listener.state) {
        return listener.failure;
    }
    ListenerState& state = *listener.state;
    std::string failure;
    std::vector<std::unique_ptr<Loop>> loops;
    for (int i = 0; i < state.ioThreads; ++i) {
        try {
            std::unique_ptr<Loop> loop = makeLoop(state, server, sides, failure);
            if (!loop) break;
            loops.push_back(std::move(loop));
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    if (loops.empty()) {
        return "serve: cannot make an event loop: " + describeError(errno);
    }
    {
        const std::lock_guard lock(state.mutex);
        for (const auto& loop : loops) {
            state.serving.push_back(loop.get());
        }
        // stop() may have come first.
        if (state.stopping.load()) {
            for (const auto& loop : loops)
                wakeToStop(*loop->mailbox);
        }
    }

    std::vector<std::thread> threads;
    std::size_t started = 1;
    for (; started < loops.size(); ++started) {
        try {
            threads.emplace_back([loop = loops[started].get()] {
                runLoop(*loop);
                flushAccessLog();  // the last turn's lines
            });
        } catch (const std::exception&) {
            // No thread (or no memory) for more: serve on the io threads there are. The
            // loops that never ran leave the sockets to the others.
            break;
        }
    }
    if (started < loops.size()) {
        const std::lock_guard lock(state.mutex);
        state.serving.resize(started);
        loops.resize(started);
    }
    runLoop(*loops.front());
    flushAccessLog();
    for (std::thread& thread : threads) {
        thread.join();
    }
    {
        const std::lock_guard lock(state.mutex);
        state.serving.clear();
        if (failure.empty()) failure = "server stopped";
    }
    return failure;
}

void stop(const Listener& listener) {
    if (!listener.state) {
        return;
    }
    ListenerState& state = *listener.state;
    const std::lock_guard lock(state.mutex);
    state.stopping.store(true);
    for (Loop* loop : state.serving) {
        wakeToStop(*loop->mailbox);
    }
}

namespace {

// The port, with its notices, and the listen host, which keeps every interface when empty.
Listener listenAtConfiguredAddress(const Server& server, bool& portChosenBySystem) {
    const int err = server.state->streams.err;
    std::string port = server.state->port;
    if (port.empty()) {
        port = "8080";
        debugNotice(err, "Environment variable PORT is undefined. Using port :8080 by default");
    } else {
        debugNotice(err, "Environment variable PORT=\"" + port + "\"");
    }
    const std::string& host = server.state->listenHost;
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
        // Nobody could reach a port the system picked without being told which.
        if (portChosenBySystem) {
            logging::info("Listening on port " + std::to_string(listener.port));
        }
        notifyReady(listeningAddresses(listener));
    }
    std::string failure = serve(server, listener, sides);
    debugNotice(err, "[ERROR] " + failure);
    return {std::move(failure), listener.addressUnreadable};
}

}  // namespace murla
