// Waiting for work done elsewhere: the request's coroutine suspends, and the Resume
// hands it back to its own io thread's loop through the loop's mailbox.

#include "server/loop/callback_wait.h"

#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "server/loop/loop.h"
#include "server/loop/throw_trace.h"

namespace murla {
namespace {

// The wait whose `start` runs on this thread now: a Resume called from inside it needs
// no trip through the mailbox.
thread_local Suspension* starting = nullptr;

void resume(const std::shared_ptr<Suspension>& suspension) {
    if (suspension->resumed.exchange(true)) return;
    if (starting == suspension.get()) {
        suspension->resumedWhileStarting = true;
        return;
    }
    if (suspension->mailbox) {
        post(*suspension->mailbox, suspension);
    } else {
        suspension->waiting.resume();
    }
}

}  // namespace

bool CallbackWait::await_suspend(std::coroutine_handle<> waiting) {
    auto suspension = std::make_shared<Suspension>();
    suspension->waiting = waiting;
    if (runningLoop != nullptr) {
        suspension->mailbox = runningLoop->mailbox;
        suspension->target = runningTarget;
    }
    Suspension* const outer = std::exchange(starting, suspension.get());
    try {
        start_([suspension] { resume(suspension); });
    } catch (...) {
        starting = outer;
        failure_ = std::current_exception();
        suspension->resumed.store(true);
        suspension->abandoned = true;
        return false;
    }
    starting = outer;
    return !suspension->resumedWhileStarting;
}

Task runBlocking(std::function<void()> work) {
    std::exception_ptr failure;
    std::vector<void*> trace;
    co_await awaitCallback([&](Resume done) {
        std::thread([&, done = std::move(done)] {
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
                trace = takeThrowTrace();
            }
            done();
        }).detach();
    });
    if (failure) {
        // The stack was taken on the worker thread; the recovery looks on this one.
        restoreThrowTrace(trace);
        std::rethrow_exception(failure);
    }
}

}  // namespace murla
