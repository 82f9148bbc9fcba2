/*
 * Keeps entries in a map keyed by (service, account) under one mutex and lets tests inject
 * failures per operation, hold every operation until released, and count writes and reads. Each of
 * set, get, remove and accounts first takes the lock through enter(), which waits while the store
 * is held, and then checks for an injected failure before touching the entries. Because of that
 * order, an injected failure takes precedence over a stored value and over a missing one.
 */
#include "backend/security_service/memory_store.h"

#include <memory>

namespace vestral {

// The failure for this account is looked up before the one for all accounts. With (Get, "a") set
// to NoEntry and (Get, all) set to PlatformFailure, a get of "a" fails with NoEntry and a get of
// "b" fails with PlatformFailure. The caller must already hold m_mutex.
std::optional<StoreError> MemoryStore::failure_for(StoreOp op, std::string_view account) const
{
    if (auto it = m_failures.find({op, std::string(account)}); it != m_failures.end()) {
        return it->second;
    }
    if (auto it = m_failures.find({op, std::nullopt}); it != m_failures.end()) {
        return it->second;
    }
    return std::nullopt;
}

std::unique_lock<std::mutex> MemoryStore::enter()
{
    std::unique_lock lock(m_mutex);
    if (m_held) {
        ++m_waiting;
        // The predicate guards against spurious wakeups. m_waiting stays raised for the whole
        // wait, so waiting() lets a test see that a call has blocked before it releases the store.
        m_released.wait(lock, [this] { return !m_held; });
        --m_waiting;
    }
    return lock;
}

void MemoryStore::hold()
{
    std::lock_guard lock(m_mutex);
    m_held = true;
}

void MemoryStore::release()
{
    {
        std::lock_guard lock(m_mutex);
        m_held = false;
    }
    // Every held call waits on this one condition, so all of them are woken, after the lock is
    // dropped.
    m_released.notify_all();
}

std::size_t MemoryStore::waiting() const
{
    std::lock_guard lock(m_mutex);
    return m_waiting;
}

StoreResult<void> MemoryStore::set(std::string_view service, std::string_view account,
                                   std::string_view value)
{
    const auto lock = enter();
    if (auto failure = failure_for(StoreOp::Set, account)) {
        return std::unexpected(*failure);
    }
    m_entries[{std::string(service), std::string(account)}] = std::string(value);
    // Counted only after the failure check, so injected failures never count as writes.
    ++m_writes;
    return {};
}

StoreResult<std::string> MemoryStore::get(std::string_view service, std::string_view account)
{
    const auto lock = enter();
    if (service == k_keyring_service) {
        // Counted before the failure check, so failed reads are included. Reads under any other
        // service are not counted.
        ++m_reads[std::string(account)];
    }
    if (auto failure = failure_for(StoreOp::Get, account)) {
        return std::unexpected(*failure);
    }
    auto it = m_entries.find({std::string(service), std::string(account)});
    if (it == m_entries.end()) {
        return std::unexpected(no_entry_error());
    }
    return it->second;
}

StoreResult<void> MemoryStore::remove(std::string_view service, std::string_view account)
{
    const auto lock = enter();
    if (auto failure = failure_for(StoreOp::Remove, account)) {
        return std::unexpected(*failure);
    }
    if (m_entries.erase({std::string(service), std::string(account)}) == 0) {
        return std::unexpected(no_entry_error());
    }
    return {};
}

StoreResult<std::vector<std::string>> MemoryStore::accounts(std::string_view service)
{
    const auto lock = enter();
    // A listing fails as a read of every account would.
    if (auto it = m_failures.find({StoreOp::Get, std::nullopt}); it != m_failures.end()) {
        return std::unexpected(it->second);
    }
    std::vector<std::string> names;
    for (const auto& [key, value] : m_entries) {
        if (key.first == service) {
            names.push_back(key.second);
        }
    }
    return names;
}

StoreResult<void> MemoryStore::check_address(std::string_view service, std::string_view account)
{
    {
        // Locks directly rather than through enter(), so hold() does not stop an entry from being
        // opened. An injected Open failure is returned before the base checks of the name run.
        std::lock_guard lock(m_mutex);
        if (auto failure = failure_for(StoreOp::Open, account)) {
            return std::unexpected(*failure);
        }
    }
    return SecretStore::check_address(service, account);
}

void MemoryStore::inject_failure(StoreOp op, std::optional<std::string> account, StoreError error)
{
    std::lock_guard lock(m_mutex);
    m_failures.insert_or_assign({op, std::move(account)}, std::move(error));
}

void MemoryStore::clear_failures()
{
    std::lock_guard lock(m_mutex);
    m_failures.clear();
}

std::optional<std::string> MemoryStore::peek(std::string_view account) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find({k_keyring_service, std::string(account)});
    if (it == m_entries.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::size_t MemoryStore::write_count() const
{
    std::lock_guard lock(m_mutex);
    return m_writes;
}

std::size_t MemoryStore::read_count(std::string_view account) const
{
    std::lock_guard lock(m_mutex);
    // The transparent comparator of m_reads lets a string_view be looked up without building a
    // string.
    const auto it = m_reads.find(account);
    return it != m_reads.end() ? it->second : 0;
}

std::shared_ptr<SecretStore> make_memory_store()
{
    return std::make_shared<MemoryStore>();
}

}  // namespace vestral
