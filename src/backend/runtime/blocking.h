#pragma once

#include "backend/runtime/named_task.h"
#include "backend/runtime/runtime.h"
#include "backend/security_service/secret_store.h"
#include "backend/security_service/vault.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace vestral {

namespace detail {

template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> blocking_task(Work work)
{
    co_return work();
}

}  // namespace detail

// Runs `work` on the blocking pool (or on `pool`) and resumes the calling task
// on its own executor with what `work` gave. Everything that may block goes
// through here or through run_store below: device.json and its fsync, UI
// files, and work that takes long on its own (reading a poll answer of a
// hundred megabytes). So a slow disk holds a pool thread, never a worker and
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
    auto task = run_blocking(blocking_pool().get_executor(), std::move(work));
    co_return co_await named_task(task);
}

// Runs `work` on the store's lane: anything that calls the secret store (its
// D-Bus calls may wait for an unlock prompt). The calls queue there one after
// another, so a prompt nobody answers holds one thread and no file read. The
// job reads the vault's master key at most once, and keeps it no longer than
// the job lasts; it reads the store's default collection once too (StoreJob).
// Work for nobody in particular says so (StoreCaller::Background): its calls
// then ask to unlock the keyring only as background work may, and a person's
// request queued behind it keeps the prompt it raised up.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_store(Work work, StoreCaller caller = StoreCaller::Person)
{
    if (caller == StoreCaller::Person) {
        StoreJob::queued_for_person();
    }
    auto job = [work = std::move(work), caller]() mutable -> std::invoke_result_t<Work&> {
        const StoreJob store_job(caller == StoreCaller::Person ? StoreJob::Origin::QueuedForPerson
                                                               : StoreJob::Origin::Direct);
        std::optional<BackgroundStoreCalls> background;
        if (caller == StoreCaller::Background) {
            background.emplace();
        }
        const MasterKeyScope one_key_read;
        return work();
    };
    auto task = run_blocking(store_lane().get_executor(), std::move(job));
    co_return co_await named_task(task);
}

}  // namespace vestral
