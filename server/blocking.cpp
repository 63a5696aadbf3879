#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <thread>

#include "server/frame.h"

namespace murla {

boost::asio::awaitable<void> runBlocking(std::function<void()> work) {
    std::exception_ptr failure;
    std::vector<void*> trace;
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [&](auto handler) {
            // The guard keeps the caller's io context running while the thread works.
            auto guard =
                boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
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
