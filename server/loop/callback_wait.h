#pragma once
// Waiting for work done elsewhere: a coroutine suspends, and what it waits for is done
// off its io thread.

#include <coroutine>
#include <exception>
#include <functional>
#include <utility>

#include "server/loop/task.h"

namespace murla {

// Called once, from any thread, when work handed elsewhere has ended.
using Resume = std::function<void()>;

// What `co_await awaitCallback(start)` waits on: calls `start` with a Resume and
// suspends the calling coroutine until that is called; the coroutine then continues on
// its own io thread. An exception from `start` is rethrown in the caller (and a later
// call of the Resume does nothing).
class [[nodiscard]] CallbackWait {
  public:
    explicit CallbackWait(std::function<void(Resume)> start) : start_(std::move(start)) {}
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> waiting);
    void await_resume() const {
        if (failure_) std::rethrow_exception(failure_);
    }

  private:
    std::function<void(Resume)> start_;
    std::exception_ptr failure_;
};

inline CallbackWait awaitCallback(std::function<void(Resume)> start) {
    return CallbackWait(std::move(start));
}

// Runs `work` on a thread of its own and resumes the calling coroutine on its own io
// thread when it has finished; an exception from `work` is rethrown in the caller.
Task runBlocking(std::function<void()> work);

}  // namespace murla
