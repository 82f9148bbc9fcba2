#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace vestral {

// The asynchronous runtime: a small pool of worker threads, each running an
// io_context of its own, so that the workers never contend for one event
// queue. Tasks are coroutines spawned on executor() (the first worker's);
// the agent's listener hands each accepted connection to the next worker in
// turn (connection_executor). An exception that escapes a handler is logged
// and the worker goes on.
class Runtime {
public:
    explicit Runtime(std::size_t workers = default_worker_count());
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Stops the event loops and joins the workers.
    ~Runtime();

    // The first worker's context: signals, background tasks and the listener.
    boost::asio::io_context& context() { return *m_contexts.front(); }
    boost::asio::any_io_executor executor() { return context().get_executor(); }

    // Makes every pending and later handler return at once; the workers end.
    void stop();

    // Waits until the workers have ended (after stop()).
    void join();

    static std::size_t default_worker_count();

    struct Workers;

private:
    void work(boost::asio::io_context& context);

    std::vector<std::unique_ptr<boost::asio::io_context>> m_contexts;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_guards;
    std::vector<std::thread> m_workers;
};

// Where a connection accepted by a task running on `executor` is served: on
// a Runtime, the next of its workers in turn (each worker is one thread, so
// the connection's handlers never run at the same time); elsewhere a strand
// of `executor`.
boost::asio::any_io_executor connection_executor(const boost::asio::any_io_executor& executor);

// The process-wide pool for blocking file work, kept apart from the workers of
// any runtime so that a slow disk never holds up the event loop.
boost::asio::thread_pool& blocking_pool();

}  // namespace vestral
