#pragma once

#include "backend/runtime/named_task.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace vestral {

// The executors of the process-wide pools of runtime.h: blocking work (the
// store, device.json, UI files) and the store's one lane. Callers that only
// hand work to them need nothing else of the runtime.
boost::asio::any_io_executor blocking_executor();
boost::asio::any_io_executor store_lane_executor();

namespace detail {

template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> blocking_task(Work work)
{
    co_return work();
}

}  // namespace detail

// Runs `work` on the blocking pool (or on `pool`) and resumes the calling task
// on its own executor with what `work` gave. Everything that may block goes
// through here or through the store's run_store (security_service/store_job.h):
// device.json and its fsync, UI files, and work that takes long on its own
// (reading a poll answer of a hundred megabytes). So a slow disk holds a pool thread, never a worker and
// the connections it serves; locks that such work takes are held off the
// workers only.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_blocking(boost::asio::any_io_executor pool, Work work)
{
    auto task = detail::blocking_task(std::move(work));
    auto on_pool = boost::asio::co_spawn(pool, std::move(task), boost::asio::use_awaitable);
    co_return co_await named_task(on_pool);
}

template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_blocking(Work work)
{
    auto task = run_blocking(blocking_executor(), std::move(work));
    co_return co_await named_task(task);
}

}  // namespace vestral
