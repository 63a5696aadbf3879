// SIGTERM and SIGINT when an orderly stop is asked for: blocked on every thread and
// taken by one thread of its own, which turns them into calls of serving's orderly stop, so
// that no work is done in a signal handler.

#include "startup/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <thread>

#include "logging/logging.h"
#include "server/serving/drain.h"
#include "system/process_end.h"

namespace murla {
namespace {

sigset_t terminationSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

// Ends the process as the signal's own action would have: killed by it, or as PID 1
// (where the kernel would drop it) with 128 + its number.
[[noreturn]] void endAsSignalled(int signal) {
    if (::getpid() == 1) endProcess(128 + signal);
    ::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    endProcess(128 + signal);
}

void takeSignals(sigset_t signals) {
    bool stopping = false;
    for (;;) {
        int signal = 0;
        if (::sigwait(&signals, &signal) != 0) continue;
        // Before serving there is nothing to finish: the signal ends the start as it
        // always has. Once stopping, a second signal cuts the stop short instead.
        if (stopServingInOrder()) {
            stopping = true;
        } else if (!stopping) {
            endAsSignalled(signal);
        }
    }
}

}  // namespace

void takeTerminationSignals(bool orderlyStop) {
    if (!orderlyStop) return;
    const sigset_t signals = terminationSignals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread(takeSignals, signals).detach();
}

[[noreturn]] void endAfterStop(std::size_t cut) {
    if (cut == 0) endProcess(0);
    logging::warning("Stopped with " + std::to_string(cut) +
                     (cut == 1 ? " connection" : " connections") + " cut before the answer");
    endProcess(1);
}

}  // namespace murla
