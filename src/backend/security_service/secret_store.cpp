/*
 * Builds the store's error values and sorts them into faults of the whole store and faults of one
 * entry, and checks whether an address is acceptable. It also keeps process-wide state shared by
 * store calls: the store in force, thread-local markers for background work and store jobs, the
 * count of people's jobs waiting, and the background unlock limit. The scope objects save the
 * thread's previous marker when built and restore it when destroyed, so they nest.
 */
#include "backend/security_service/secret_store.h"

#include "backend/base/text.h"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

namespace vestral {

StoreError no_entry_error()
{
    return {StoreErrorKind::NoEntry, "No matching entry found in secure storage"};
}

StoreError no_storage_access_error(std::string_view cause)
{
    return {StoreErrorKind::NoStorageAccess,
            "Couldn't access platform secure storage: " + std::string(cause)};
}

StoreError platform_failure_error(std::string_view cause)
{
    return {StoreErrorKind::PlatformFailure,
            "Platform secure storage failure: " + std::string(cause)};
}

StoreError bad_encoding_error()
{
    return {StoreErrorKind::BadEncoding, "Data is not UTF-8 encoded"};
}

StoreError too_long_error(std::string_view attribute, std::size_t limit)
{
    return {StoreErrorKind::TooLong,
            "Attribute '" + std::string(attribute) + "' is longer than platform limit of " +
                std::to_string(limit) + " chars"};
}

StoreError invalid_attribute_error(std::string_view attribute, std::string_view reason)
{
    return {StoreErrorKind::Invalid, "Attribute " + std::string(attribute) + " is invalid: " + std::string(reason)};
}

StoreError ambiguous_error(std::size_t count, std::string_view matches)
{
    return {StoreErrorKind::Ambiguous,
            "Entry is matched by " + std::to_string(count) + " credentials: " +
                std::string(matches)};
}

bool is_store_fault(const StoreError& error)
{
    // Each kind is named and there is no default, so every kind's classification is explicit.
    // Kinds that break out of the switch concern a single entry.
    switch (error.kind) {
    case StoreErrorKind::NoStorageAccess:
    case StoreErrorKind::PlatformFailure:
    case StoreErrorKind::Ambiguous:
        return true;
    case StoreErrorKind::NoEntry:
    case StoreErrorKind::BadEncoding:
    case StoreErrorKind::TooLong:
    case StoreErrorKind::Invalid:
        break;
    }
    return false;
}

AccessError access_error(std::string_view prefix, const StoreError& error)
{
    std::optional<std::string> fault;
    if (is_store_fault(error)) {
        fault = error.description;
    }
    // The message carries the prefix, but store_fault keeps the bare description. For example,
    // prefix "Reading: " with "Platform secure storage failure: bus" puts the prefixed text in
    // message and the unprefixed text in store_fault.
    return AccessError(std::string(prefix) + error.description, std::move(fault));
}

StoreResult<std::vector<std::string>> SecretStore::accounts(std::string_view)
{
    // Stores that do not override accounts() report listing as a platform failure, never as an
    // empty list.
    return std::unexpected(platform_failure_error("this store cannot list its entries"));
}

StoreResult<void> SecretStore::check_address(std::string_view service, std::string_view account)
{
    if (service.empty()) {
        return std::unexpected(invalid_attribute_error("service", "cannot be empty"));
    }
    if (account.empty()) {
        return std::unexpected(invalid_attribute_error("account", "cannot be empty"));
    }
    // Length is checked before the UTF-8 and control-character scans, so those never walk more
    // than 128 bytes. A 129-byte account fails as TooLong even if it is also not UTF-8.
    if (account.size() > k_max_account_bytes) {
        return std::unexpected(too_long_error("account", k_max_account_bytes));
    }
    if (!text::is_valid_utf8(account)) {
        return std::unexpected(invalid_attribute_error("account", "not valid UTF-8"));
    }
    if (text::has_control_character(account)) {
        return std::unexpected(invalid_attribute_error("account", "holds a control character"));
    }
    return {};
}

namespace {

thread_local bool t_background_calls = false;

}  // namespace

// std::exchange sets the flag and returns its previous value, which the destructor restores. An
// inner scope ending inside an outer one therefore leaves the thread still marked.
BackgroundStoreCalls::BackgroundStoreCalls() : m_outer(std::exchange(t_background_calls, true)) {}

BackgroundStoreCalls::~BackgroundStoreCalls() { t_background_calls = m_outer; }

bool BackgroundStoreCalls::active() { return t_background_calls; }

namespace {

thread_local std::uint64_t t_store_job = 0;
std::atomic<std::uint64_t> g_last_store_job{0};
std::atomic<std::size_t> g_store_jobs_waiting{0};
// A minute: time enough to come back to the desk, short enough that the
// pull loop does not stand still for long behind a prompt nobody sees.
std::atomic<std::int64_t> g_background_unlock_ms{60'000};

}  // namespace

StoreJob::StoreJob(Origin origin) : m_origin(origin), m_outer(t_store_job)
{
    // Balances the increment that queued_for_person() made when this person's job was queued, so
    // the count drops as soon as the job begins.
    if (m_origin == Origin::QueuedForPerson) {
        g_store_jobs_waiting.fetch_sub(1, std::memory_order_acq_rel);
    }
    if (m_outer == 0) {
        // Only the outermost job on a thread draws a number, and nested jobs share it. Adding 1 to
        // what fetch_add returns makes the first number 1, so 0 keeps meaning no job.
        t_store_job = g_last_store_job.fetch_add(1, std::memory_order_relaxed) + 1;
    }
}

StoreJob::~StoreJob()
{
    // Puts back the outer job's number, or 0 when this job was the outermost.
    t_store_job = m_outer;
}

std::uint64_t StoreJob::current()
{
    return t_store_job;
}

void StoreJob::queued_for_person()
{
    g_store_jobs_waiting.fetch_add(1, std::memory_order_acq_rel);
}

std::size_t StoreJob::people_waiting()
{
    return g_store_jobs_waiting.load(std::memory_order_acquire);
}

std::chrono::milliseconds background_unlock_limit()
{
    return std::chrono::milliseconds(g_background_unlock_ms.load(std::memory_order_relaxed));
}

void set_background_unlock_limit(std::chrono::milliseconds limit)
{
    g_background_unlock_ms.store(limit.count(), std::memory_order_relaxed);
}

namespace {

std::mutex g_store_mutex;
std::shared_ptr<SecretStore> g_store;

}  // namespace

std::shared_ptr<SecretStore> secret_store()
{
    std::lock_guard lock(g_store_mutex);
    // Created lazily on first use. Setting a null store makes the next call create the production
    // store again.
    if (!g_store) {
        g_store = make_secret_service_store();
    }
    return g_store;
}

void set_secret_store(std::shared_ptr<SecretStore> store)
{
    std::lock_guard lock(g_store_mutex);
    g_store = std::move(store);
}

KeyringEntry::KeyringEntry(std::shared_ptr<SecretStore> store, std::string account)
    : m_store(std::move(store)), m_account(std::move(account))
{
}

StoreResult<void> KeyringEntry::set_password(std::string_view value) const
{
    return m_store->set(k_keyring_service, m_account, value);
}

StoreResult<std::string> KeyringEntry::get_password() const
{
    return m_store->get(k_keyring_service, m_account);
}

StoreResult<void> KeyringEntry::delete_password() const
{
    return m_store->remove(k_keyring_service, m_account);
}

StoreResult<KeyringEntry> open_keyring_entry(std::string_view account)
{
    auto store = secret_store();
    // The address is checked against the store in force, and the entry keeps that store object. A
    // later set_secret_store does not redirect entries already opened.
    if (auto checked = store->check_address(k_keyring_service, account); !checked) {
        return std::unexpected(checked.error());
    }
    return KeyringEntry(std::move(store), std::string(account));
}

}  // namespace vestral
