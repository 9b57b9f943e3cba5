#pragma once

#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

namespace qm::test {

// Starts a coroutine on `executor` and returns a future of its result, which
// rethrows what the coroutine threw.
template <class T>
std::future<T> spawnFuture(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> work) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(executor, std::move(work), [promise](std::exception_ptr error, auto... value) {
        if (error) {
            promise->set_exception(error);
        } else if constexpr (sizeof...(value) == 1) {
            promise->set_value(std::move(value)...);
        } else {
            promise->set_value();
        }
    });
    return future;
}

// Runs a coroutine to completion from a test thread, with a real-time bound.
template <class T>
T runCoroutine(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> work,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto future = spawnFuture(executor, std::move(work));
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish");
    return future.get();
}

}  // namespace qm::test
