#pragma once

#include "backend/security_service/secret_store.h"

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vestral {

// The operations of a store at which a failure can be injected.
enum class StoreOp { Open, Get, Set, Remove };

// An in-memory secret store. Besides holding entries it lets tests make any
// operation fail for one account (or for all), and counts the writes, so
// that the error branches of the vault and the channel store can be driven
// without a real keyring.
class MemoryStore : public SecretStore {
public:
    StoreResult<void> set(std::string_view service, std::string_view account,
                          std::string_view value) override;
    StoreResult<std::string> get(std::string_view service, std::string_view account) override;
    StoreResult<void> remove(std::string_view service, std::string_view account) override;
    StoreResult<void> check_address(std::string_view service, std::string_view account) override;
    StoreResult<std::vector<std::string>> accounts(std::string_view service) override;

    // From now on `op` on `account` fails with `error`; an empty optional
    // account means every account.
    void inject_failure(StoreOp op, std::optional<std::string> account, StoreError error);
    void clear_failures();

    // The stored value of (k_keyring_service, account), bypassing injected failures.
    std::optional<std::string> peek(std::string_view account) const;
    // Number of successful set() calls so far.
    std::size_t write_count() const;
    // Number of get() calls for (k_keyring_service, account) so far, failed ones included.
    std::size_t read_count(std::string_view account) const;

    // While held, every operation waits (as on a keyring that waits for a
    // person to unlock it) until release(); waiting() counts those waiting.
    void hold();
    void release();
    std::size_t waiting() const;

private:
    std::optional<StoreError> failure_for(StoreOp op, std::string_view account) const;
    // Takes the lock, first waiting while the store is held.
    std::unique_lock<std::mutex> enter();

    using Key = std::pair<std::string, std::string>;
    mutable std::mutex m_mutex;
    std::map<Key, std::string> m_entries;
    std::map<std::pair<StoreOp, std::optional<std::string>>, StoreError> m_failures;
    std::size_t m_writes = 0;
    std::map<std::string, std::size_t, std::less<>> m_reads;
    bool m_held = false;
    std::size_t m_waiting = 0;
    std::condition_variable m_released;
};

}  // namespace vestral
