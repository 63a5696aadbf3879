// Serving: one loop per io thread, each watching every listening socket and serving the
// connections it takes itself, until a main socket fails or stop() is called.

#include <memory>
#include <thread>
#include <vector>

#include "server/access_log_flush.h"
#include "server/listener_state.h"
#include "server/loop.h"
#include "server/server.h"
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

}  // namespace murla
