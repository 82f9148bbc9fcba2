#pragma once

#include "backend/runtime/blocking.h"
#include "backend/runtime/named_task.h"
#include "backend/security_service/secret_store.h"
#include "backend/security_service/vault.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace vestral {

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
    auto task = run_blocking(store_lane_executor(), std::move(job));
    co_return co_await named_task(task);
}

}  // namespace vestral
