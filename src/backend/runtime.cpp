#include "backend/runtime.h"

#include "backend/panic_hook.h"

#include <algorithm>
#include <exception>

namespace vestral {
namespace {

// Enough workers for parallel requests and publications on a small machine,
// few enough that an idle agent costs nothing.
constexpr std::size_t k_max_workers = 4;
constexpr std::size_t k_blocking_threads = 2;

}  // namespace

Runtime::Runtime(std::size_t workers) : m_guard(m_context.get_executor())
{
    m_workers.reserve(std::max<std::size_t>(workers, 1));
    for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) {
        m_workers.emplace_back([this] { work(); });
    }
}

Runtime::~Runtime()
{
    stop();
    join();
}

void Runtime::stop()
{
    m_guard.reset();
    m_context.stop();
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

void Runtime::work()
{
    // A handler that throws would otherwise end this worker and, through
    // std::terminate, the process; coroutine tasks report their own failures
    // through their completion handlers, so this only catches plain handlers.
    for (;;) {
        try {
            m_context.run();
            return;
        } catch (...) {
            report_panic("runtime worker", std::current_exception());
        }
    }
}

boost::asio::thread_pool& blocking_pool()
{
    static boost::asio::thread_pool pool(k_blocking_threads);
    return pool;
}

}  // namespace vestral
