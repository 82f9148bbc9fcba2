#include "backend/runtime/runtime.h"

#include "backend/runtime/blocking.h"
#include "backend/runtime/panic_hook.h"

#include <boost/asio/strand.hpp>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <exception>

namespace vestral {
namespace {

namespace asio = boost::asio;

// Enough workers for parallel requests and publications on a small machine,
// few enough that an idle agent costs nothing.
constexpr std::size_t k_max_workers = 4;
// Files and device.json: enough threads that a slow disk or a large file
// holds up no other. The store has its own lane.
constexpr std::size_t k_blocking_threads = 4;

// Each context is run by one thread only; asio then queues what that thread
// posts to its own context without waking or locking out other threads.
constexpr int k_threads_per_context = 1;

// Long enough that a client sending one request after another keeps its
// worker from trimming between them; short enough that memory goes back
// soon after a burst.
constexpr std::chrono::milliseconds k_trim_pause{500};

void trim_arenas()
{
    ::malloc_trim(0);
}

std::atomic<IdleTrim::Action> g_trim_action{trim_arenas};

}  // namespace

// The set of a runtime's worker contexts, known to each of them, so that a
// task on any worker can find the next one to hand a connection to.
struct Runtime::Workers : asio::execution_context::service {
    using key_type = Workers;
    static inline asio::execution_context::id id;

    explicit Workers(asio::execution_context& owner) : service(owner) {}
    void shutdown() override {}

    struct Ring {
        std::vector<asio::io_context*> contexts;
        std::atomic<std::size_t> next{0};
    };
    std::shared_ptr<Ring> ring;
};

Runtime::Runtime(std::size_t workers)
{
    const std::size_t count = std::max<std::size_t>(workers, 1);
    auto ring = std::make_shared<Workers::Ring>();
    for (std::size_t i = 0; i < count; ++i) {
        m_contexts.push_back(std::make_unique<asio::io_context>(k_threads_per_context));
        ring->contexts.push_back(m_contexts.back().get());
        m_guards.push_back(asio::make_work_guard(*m_contexts.back()));
    }
    for (auto& context : m_contexts) {
        asio::make_service<Workers>(*context).ring = ring;
    }
    m_workers.reserve(count);
    for (auto& context : m_contexts) {
        m_workers.emplace_back([this, &context = *context] { work(context); });
    }
}

Runtime::~Runtime()
{
    stop();
    join();
}

void Runtime::stop()
{
    m_guards.clear();
    for (auto& context : m_contexts) {
        context->stop();
    }
}

void Runtime::join()
{
    for (auto& worker : m_workers) {
        if (worker.joinable()) {
            worker.join();
        }
    }
}

std::size_t Runtime::default_worker_count()
{
    const std::size_t cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores, 2, k_max_workers);
}

void Runtime::work(asio::io_context& context)
{
    // A handler that throws would otherwise end this worker and, through
    // std::terminate, the process; coroutine tasks report their own failures
    // through their completion handlers, so this only catches plain handlers.
    for (;;) {
        try {
            context.run();
            return;
        } catch (...) {
            report_panic("runtime worker", std::current_exception());
        }
    }
}

asio::any_io_executor connection_executor(const asio::any_io_executor& executor)
{
    auto& owner = asio::query(executor, asio::execution::context);
    if (asio::has_service<Runtime::Workers>(owner)) {
        auto& ring = *asio::use_service<Runtime::Workers>(owner).ring;
        const std::size_t turn = ring.next.fetch_add(1, std::memory_order_relaxed);
        return ring.contexts[turn % ring.contexts.size()]->get_executor();
    }
    return asio::make_strand(executor);
}

IdleTrim& IdleTrim::of(const asio::any_io_executor& executor)
{
    return asio::use_service<IdleTrim>(asio::query(executor, asio::execution::context));
}

IdleTrim::Busy IdleTrim::busy(const asio::any_io_executor& executor)
{
    m_busy.fetch_add(1, std::memory_order_relaxed);
    Busy busy(this);
    busy.m_executor = executor;
    return busy;
}

void IdleTrim::end(const asio::any_io_executor& executor)
{
    // Work whose task the context destroys as it shuts down arms nothing.
    if (m_stopped.load(std::memory_order_acquire)) {
        return;
    }
    m_ended.fetch_add(1, std::memory_order_relaxed);
    if (m_busy.fetch_sub(1, std::memory_order_acq_rel) == 1 && !m_armed.load(std::memory_order_relaxed) &&
        !m_armed.exchange(true, std::memory_order_acq_rel)) {
        arm(executor);
    }
}

void IdleTrim::arm(const asio::any_io_executor& executor)
{
    m_ended_at_arm = m_ended.load(std::memory_order_relaxed);
    if (!m_timer) {
        m_timer.emplace(executor);
    }
    m_timer->expires_after(k_trim_pause);
    m_timer->async_wait([this, executor](const boost::system::error_code& error) {
        if (error) {
            m_armed.store(false, std::memory_order_release);
            return;
        }
        on_pause_end(executor);
    });
}

void IdleTrim::on_pause_end(const asio::any_io_executor& executor)
{
    const std::size_t ended = m_ended.load(std::memory_order_relaxed);
    const bool quiet = m_busy.load(std::memory_order_acquire) == 0;
    if (quiet && ended == m_ended_at_arm) {
        g_trim_action.load(std::memory_order_relaxed)();
    } else if (quiet) {
        // Work came and went during the pause: wait for a quiet one.
        arm(executor);
        return;
    }
    // Still busy: the work in hand arms the next pause when it ends.
    m_armed.store(false, std::memory_order_release);
    // Work that ended since the check found the flag still held.
    if (m_ended.load(std::memory_order_relaxed) != ended && m_busy.load(std::memory_order_acquire) == 0 &&
        !m_armed.exchange(true, std::memory_order_acq_rel)) {
        arm(executor);
    }
}

IdleTrim::Action IdleTrim::set_action(Action action)
{
    return g_trim_action.exchange(action);
}

void IdleTrim::shutdown()
{
    m_stopped.store(true, std::memory_order_release);
    m_timer.reset();
}

asio::thread_pool& blocking_pool()
{
    // Never destroyed: a thread that waits for an unlock prompt (or a disk)
    // must not hold up the end of the process.
    static auto* pool = new asio::thread_pool(k_blocking_threads);
    return *pool;
}

asio::thread_pool& store_lane()
{
    // Never destroyed, like the pool: a prompt may never be answered.
    static auto* lane = new asio::thread_pool(1);
    return *lane;
}

asio::any_io_executor blocking_executor()
{
    return blocking_pool().get_executor();
}

asio::any_io_executor store_lane_executor()
{
    return store_lane().get_executor();
}

}  // namespace vestral
