#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

namespace vestral {

// The asynchronous runtime: one io_context run by a small pool of worker
// threads. Tasks are coroutines spawned on executor(); an exception that
// escapes a handler is logged and the worker goes on.
class Runtime {
public:
    explicit Runtime(std::size_t workers = default_worker_count());
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Stops the event loop and joins the workers.
    ~Runtime();

    boost::asio::io_context& context() { return m_context; }
    boost::asio::any_io_executor executor() { return m_context.get_executor(); }

    // Makes every pending and later handler return at once; the workers end.
    void stop();

    // Waits until the workers have ended (after stop()).
    void join();

    static std::size_t default_worker_count();

private:
    void work();

    boost::asio::io_context m_context;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_guard;
    std::vector<std::thread> m_workers;
};

// The process-wide pool for blocking file work, kept apart from the workers of
// any runtime so that a slow disk never holds up the event loop.
boost::asio::thread_pool& blocking_pool();

}  // namespace vestral
