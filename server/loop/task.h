#pragma once
// The loop's coroutine: what a handler returns. A Task starts when it is awaited (or,
// for a request, when its connection's loop first resumes it) and hands control back to
// its awaiter when it ends, so a chain of handlers costs no trip through the loop.

#include <coroutine>
#include <cstddef>
#include <exception>
#include <utility>

namespace murla {

class [[nodiscard]] Task {
  public:
    struct promise_type;
    using Handle = std::coroutine_handle<promise_type>;

    struct promise_type {
        std::coroutine_handle<> awaiter = std::noop_coroutine();
        std::exception_ptr failure;

        Task get_return_object() noexcept { return Task(Handle::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        auto final_suspend() noexcept {
            struct ToAwaiter {
                bool await_ready() noexcept { return false; }
                std::coroutine_handle<> await_suspend(Handle done) noexcept {
                    return done.promise().awaiter;
                }
                void await_resume() noexcept {}
            };
            return ToAwaiter{};
        }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { failure = std::current_exception(); }

        // Frames come from a small per-thread cache: a request's chain allocates a few.
        static void* operator new(std::size_t size);
        static void operator delete(void* frame, std::size_t size) noexcept;
    };

    Task() = default;
    explicit Task(Handle handle) noexcept : handle_(handle) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
        handle_.promise().awaiter = awaiter;
        return handle_;
    }
    void await_resume() const {
        if (handle_.promise().failure) std::rethrow_exception(handle_.promise().failure);
    }

    // For the loop that drives a request's Task from the top.
    bool valid() const noexcept { return static_cast<bool>(handle_); }
    bool done() const noexcept { return handle_.done(); }
    void resume() const { handle_.resume(); }
    std::exception_ptr failure() const noexcept { return handle_.promise().failure; }
    void reset() noexcept {
        if (handle_) std::exchange(handle_, {}).destroy();
    }

  private:
    Handle handle_;
};

}  // namespace murla
