// The service manager's watchdog, fed only while every io loop turns: each half
// interval a ping goes to every loop's mailbox, and WATCHDOG=1 goes out only when every
// loop has answered the one before. A loop stuck in a handler stops the pings, so that
// the service manager can restart a wedged service.

#include "server/serving/watchdog.h"

#include <cstdint>
#include <mutex>
#include <system_error>

#include "server/serving/io_thread.h"
#include "server/serving/serving_state.h"
#include "service_manager/service_manager.h"

namespace murla {
namespace {

void answerPing(Loop& loop) {
    ioThreadOf(loop).pingsAnswered.fetch_add(1);
}

// True when every loop answered its last ping (none yet serving counts as stuck).
bool everyLoopAnswered(const ServingState& serving) {
    if (serving.loops.empty()) return false;
    for (const IoThread* thread : serving.loops) {
        if (thread->pingsAnswered.load() < thread->pingsSent.load()) return false;
    }
    return true;
}

void feed(Watchdog& watchdog) {
    std::unique_lock lock(watchdog.mutex);
    while (!watchdog.ending) {
        {
            ServingState& serving = *watchdog.serving;
            const std::lock_guard servingLock(serving.mutex);
            if (everyLoopAnswered(serving)) notifyWatchdog();
            for (IoThread* thread : serving.loops) {
                if (thread->pingsAnswered.load() < thread->pingsSent.load()) continue;
                thread->pingsSent.fetch_add(1);
                postCall(*thread->connections.loop.mailbox, answerPing);
            }
        }
        watchdog.wake.wait_for(lock, watchdog.interval / 2, [&] { return watchdog.ending; });
    }
}

}  // namespace

Watchdog::Watchdog(ServingState& served, std::chrono::microseconds every)
    : serving(&served), interval(every) {
    if (interval.count() == 0) return;
    try {
        thread = std::thread([this] { feed(*this); });
    } catch (const std::system_error&) {
        // Unfed, the watchdog ends the service, which is what a service that cannot
        // start a thread needs.
    }
}

Watchdog::~Watchdog() {
    if (!thread.joinable()) return;
    {
        const std::lock_guard lock(mutex);
        ending = true;
    }
    wake.notify_all();
    thread.join();
}

}  // namespace murla
