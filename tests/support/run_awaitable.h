#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vestral::test_support {

// Runs a task to its end on a fresh io_context served by `threads` threads
// (the calling thread among them), the way the program's runtime runs it, and
// returns its value or rethrows what escaped it.
template <class T>
T run_awaitable(boost::asio::awaitable<T> task, unsigned threads = 2)
{
    boost::asio::io_context io(static_cast<int>(threads));
    std::exception_ptr escaped;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error) {
            escaped = error;
            result = true;
        });
    } else {
        boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
            escaped = error;
            if (!error) {
                result.emplace(std::move(value));
            }
        });
    }
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) {
        workers.emplace_back([&io] { io.run(); });
    }
    io.run();
    for (auto& worker : workers) {
        worker.join();
    }
    if (escaped) {
        std::rethrow_exception(escaped);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
}

}  // namespace vestral::test_support
