/*
 * Lets a coroutine suspend until something finishes on another thread. awaitCallback hands out a
 * callback whose first call resumes the coroutine; runBlocking runs a function on a thread of its
 * own. Both hold a work guard on the coroutine's executor, resume through that executor, and bring
 * a failure back to be thrown in the waiting coroutine.
 */
#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "server/recovery.h"
#include "server/server.h"
#include "text/text.h"

namespace murla {
namespace {

// The suspended coroutine, resumed once on its own executor by whichever thread calls
// first. The guard keeps that executor's io context running meanwhile.
template <class Handler>
struct Suspended {
    Handler handler;
    // Declared after handler, because the constructor reads the executor from the handler already
    // moved into place.
    boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> guard;
    std::atomic<bool> resumed{false};

    explicit Suspended(Handler given)
        : handler(std::move(given)),
          guard(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))) {}

    void resume(std::exception_ptr failure) {
        // The exchange lets one call through even when several threads race, so the handler is
        // moved out once.
        if (resumed.exchange(true)) return;
        auto executor = guard.get_executor();
        boost::asio::post(executor, [handler = std::move(handler), failure]() mutable {
            std::move(handler)(failure);
        });
        // Released only after the post, so the queued handler already counts as work when the
        // guard lets go.
        guard.reset();
    }
};

}  // namespace

boost::asio::awaitable<void> awaitCallback(std::function<void(Resume)> start) {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                         void(std::exception_ptr)>(
        [&start](auto handler) {
            auto suspended = std::make_shared<Suspended<decltype(handler)>>(std::move(handler));
            try {
                start([suspended] { suspended->resume(nullptr); });
            } catch (...) {
                suspended->resume(std::current_exception());
            }
        },
        boost::asio::use_awaitable);
}

boost::asio::awaitable<void> runBlocking(std::function<void()> work) {
    std::exception_ptr failure;
    std::vector<void*> trace;
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [&](auto handler) {
            // The guard keeps the caller's io context running while the thread works.
            auto guard =
                boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
            // The references point into the coroutine's frame, which stays suspended until the
            // handler runs. The detached thread must therefore finish with work, failure and trace
            // before it dispatches the handler.
            std::thread([&, handler = std::move(handler), guard = std::move(guard)]() mutable {
                try {
                    work();
                } catch (...) {
                    failure = std::current_exception();
                    trace = takeThrowTrace();
                }
                auto executor = guard.get_executor();
                boost::asio::dispatch(executor, std::move(handler));
            }).detach();
        },
        boost::asio::use_awaitable);
    if (failure) {
        // The stack was taken on the worker thread; the recovery looks on this one.
        restoreThrowTrace(trace);
        std::rethrow_exception(failure);
    }
}

}  // namespace murla
