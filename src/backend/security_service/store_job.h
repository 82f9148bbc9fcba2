#pragma once

#include "backend/runtime/blocking.h"
#include "backend/runtime/named_task.h"
#include "backend/runtime/runtime.h"
#include "backend/security_service/vault.h"

#include <boost/asio/awaitable.hpp>

#include <type_traits>
#include <utility>

namespace vestral {

// Runs `work` on the store's lane: anything that calls the secret store (its
// D-Bus calls may wait for an unlock prompt). The calls queue there one after
// another, so a prompt nobody answers holds one thread and no file read. The
// job reads the vault's master key at most once, and keeps it no longer than
// the job lasts.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_store(Work work)
{
    auto job = [work = std::move(work)]() mutable -> std::invoke_result_t<Work&> {
        const MasterKeyScope one_key_read;
        return work();
    };
    auto task = run_blocking(store_lane().get_executor(), std::move(job));
    co_return co_await named_task(task);
}

}  // namespace vestral
