#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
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

// The memory that a burst of work frees stays with glibc's allocator, spread
// over one arena per thread, and a busy minute can leave megabytes of it.
// Work that allocates as it goes (a request being answered, a pull cycle)
// marks itself busy on its execution context; a short pause after the last
// such work on a context has ended, the free memory of every arena goes back
// to the system. An idle process is never woken for it.
class IdleTrim final : public boost::asio::execution_context::service {
public:
    using key_type = IdleTrim;
    static inline boost::asio::execution_context::id id;

    // Marks work in hand from its making to its end.
    class Busy {
    public:
        explicit Busy(IdleTrim* owner) : m_owner(owner) {}
        Busy(Busy&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr)), m_executor(std::move(other.m_executor))
        {
        }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;
        ~Busy()
        {
            if (m_owner != nullptr) {
                m_owner->end(m_executor);
            }
        }

    private:
        friend class IdleTrim;
        IdleTrim* m_owner;
        boost::asio::any_io_executor m_executor;
    };

    explicit IdleTrim(boost::asio::execution_context& owner) : service(owner) {}

    // The trimmer of the context that runs `executor`; look it up once per
    // task, not per piece of work.
    static IdleTrim& of(const boost::asio::any_io_executor& executor);

    // Work begins on `executor` (of this trimmer's context).
    Busy busy(const boost::asio::any_io_executor& executor);

    // What a quiet pause ends in; by default glibc's malloc_trim. Tests count
    // the calls. Returns the action before.
    using Action = void (*)();
    static Action set_action(Action action);

private:
    void shutdown() override;
    void end(const boost::asio::any_io_executor& executor);
    void arm(const boost::asio::any_io_executor& executor);
    void on_pause_end(const boost::asio::any_io_executor& executor);

    std::atomic<std::size_t> m_busy{0};
    // Counts work that ended, so that the pause can tell whether anything
    // ran while it lasted.
    std::atomic<std::size_t> m_ended{0};
    std::atomic<bool> m_armed{false};
    std::atomic<bool> m_stopped{false};
    // Touched only by the one holder of m_armed.
    std::size_t m_ended_at_arm = 0;
    std::optional<boost::asio::steady_timer> m_timer;
};

// The process-wide pool for blocking work (the secret store, device.json, UI
// files), kept apart from the workers of any runtime so that a slow keyring
// or disk never holds up the event loop. Reach it through run_blocking
// (blocking.h).
boost::asio::thread_pool& blocking_pool();

// The one thread of the process for the secret store's calls (and the work
// that reads or writes through them). Store calls may wait for a person (an
// unlock prompt) and run one at a time anyway; queued here, the ones that wait
// hold no thread that files and device.json need. Reach it through run_store
// (blocking.h).
boost::asio::thread_pool& store_lane();

}  // namespace vestral
