#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestral {

inline constexpr const char* k_keyring_service = "vestral";

// The kinds of failure of the OS secret store; each has its own description.
enum class StoreErrorKind {
    NoEntry,          // "No matching entry found in secure storage"
    NoStorageAccess,  // "Couldn't access platform secure storage: {}"
    PlatformFailure,  // "Platform secure storage failure: {}"
    BadEncoding,      // "Data is not UTF-8 encoded"
    TooLong,          // "Attribute '{}' is longer than platform limit of {} chars"
    Invalid,          // "Attribute {} is invalid: {}"
    Ambiguous,        // "Entry is matched by {} credentials: {}"
};

struct StoreError {
    StoreErrorKind kind;
    std::string description;  // the full description text of the kind
};

StoreError no_entry_error();
StoreError no_storage_access_error(std::string_view cause);
StoreError platform_failure_error(std::string_view cause);
StoreError bad_encoding_error();
StoreError too_long_error(std::string_view attribute, std::size_t limit);
StoreError invalid_attribute_error(std::string_view attribute, std::string_view reason);
StoreError ambiguous_error(std::size_t count, std::string_view matches);

template <class T>
using StoreResult = std::expected<T, StoreError>;

// The longest account name the store is given: a channel key is a platform
// word, an underscore and a number, so nothing real comes near it, and a name
// of megabytes only costs the keyring daemon time.
inline constexpr std::size_t k_max_account_bytes = 128;

// Whether a failure of the store means that the store itself could not be
// read (no service on the bus, a collection that stays locked, a bus failure
// or time-out, several entries for one address, any other failure the service
// answers), as against the absence of the entry, a stored value that is not
// UTF-8 or a name the store does not take, which concern that one entry.
bool is_store_fault(const StoreError& error);

// An error text that keeps apart, in `store_fault`, a failure to read the
// store or the vault's master key: the text that tells the store as a whole
// cannot be read (the store's description, or the vault's text for a master
// key it cannot use), so that such a store is never taken for one without
// the entry. It stays empty for the absence of an entry and for a fault of
// the one value asked for (a record that does not parse, a vault text that
// does not decrypt under a good master key).
struct AccessError {
    AccessError(std::string text) : message(std::move(text)) {}
    AccessError(std::string text, std::optional<std::string> store) : message(std::move(text)), store_fault(std::move(store)) {}

    std::string message;
    std::optional<std::string> store_fault;
    // The vault found no master key for a sealed value. Whether that is a
    // fault of the store depends on what else the store holds (the channel
    // store counts the keys it can no longer open); a session token sealed
    // under a key that is gone just reads as none.
    bool master_key_missing = false;
};

template <class T>
using AccessResult = std::expected<T, AccessError>;

// `prefix` followed by the store's description; a store fault is kept as such.
AccessError access_error(std::string_view prefix, const StoreError& error);

// An OS secret store: entries addressed by (service, account), one text value each.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual StoreResult<void> set(std::string_view service, std::string_view account,
                                  std::string_view value) = 0;
    virtual StoreResult<std::string> get(std::string_view service, std::string_view account) = 0;
    virtual StoreResult<void> remove(std::string_view service, std::string_view account) = 0;
    // The accounts of every entry under `service`, in no particular order.
    // A store that cannot list its entries says so as a failure.
    virtual StoreResult<std::vector<std::string>> accounts(std::string_view service);

    // Whether the store takes (service, account) as an address at all; asked
    // when an entry is opened. Every store refuses an empty name, and an
    // account that is not UTF-8, holds a control character (a NUL would end
    // the attribute early and name another entry) or is longer than
    // k_max_account_bytes.
    virtual StoreResult<void> check_address(std::string_view service, std::string_view account);

    // Whether the store can be reached at all (for the Secret Service: a
    // service answers on the session bus), without reading an entry, so
    // without unlocking anything or asking the user. Stores in memory always can.
    virtual StoreResult<void> reach() { return {}; }
};

// While one lives, the store calls made on its thread come from work that no
// person asked for at that moment (the pull loop's cycles). Such a call may
// start an unlock prompt only while the last unlock attempt did not end in a
// refusal or a failure; after one it gets the locked store's failure at
// once, so that background work never asks the user twice in a row. Calls
// of the user's own requests may still ask (and a successful unlock lets
// background calls ask again the next time the keyring is locked).
class BackgroundStoreCalls {
public:
    BackgroundStoreCalls();
    ~BackgroundStoreCalls();
    BackgroundStoreCalls(const BackgroundStoreCalls&) = delete;
    BackgroundStoreCalls& operator=(const BackgroundStoreCalls&) = delete;

    // Whether the calling thread is inside such a scope.
    static bool active();

private:
    bool m_outer;
};

// Who a store job is for: a person's request, or work nobody asked for at
// that moment (the registration at start, the pull loop's cycles), whose
// store calls run as BackgroundStoreCalls.
enum class StoreCaller { Person, Background };

// One job of the store's lane (run_store opens one around each job). The
// store's calls inside it share what they learnt of the service: which
// collection the `default` alias names and that it is open. So a job reads the
// alias once, and the next job reads it again, as a freshly started agent
// would, whenever it has moved meanwhile. Outside a job each call learns it anew.
//
// It also counts the jobs of people's requests queued for the lane that have
// not begun: while one waits there, an unlock prompt that background work
// raised stays up for that person.
class StoreJob {
public:
    enum class Origin { Direct, QueuedForPerson };

    explicit StoreJob(Origin origin = Origin::Direct);
    ~StoreJob();
    StoreJob(const StoreJob&) = delete;
    StoreJob& operator=(const StoreJob&) = delete;

    // The calling thread's job (a number never used before), 0 outside any.
    static std::uint64_t current();
    // A person's job was queued for the lane; its StoreJob(QueuedForPerson)
    // ends the wait.
    static void queued_for_person();
    static std::size_t people_waiting();

private:
    Origin m_origin;
    std::uint64_t m_outer;
};

// How long an unlock prompt that background work raised (BackgroundStoreCalls)
// stays up unanswered before it is dismissed and counts as refused, unless a
// person's request has come to wait on it meanwhile. A person's own requests
// wait for their prompt without a limit.
std::chrono::milliseconds background_unlock_limit();
void set_background_unlock_limit(std::chrono::milliseconds limit);

// The production store: the freedesktop Secret Service through libsecret.
std::shared_ptr<SecretStore> make_secret_service_store();

// An in-memory store behind the same interface (unit tests); MemoryStore in
// memory_store.h adds failure injection and a write count.
std::shared_ptr<SecretStore> make_memory_store();

// The store in force (the Secret Service unless replaced).
std::shared_ptr<SecretStore> secret_store();
void set_secret_store(std::shared_ptr<SecretStore> store);

// One entry of the store in force, under the service "vestral". Opening
// neither reads nor writes.
class KeyringEntry {
public:
    KeyringEntry(std::shared_ptr<SecretStore> store, std::string account);
    StoreResult<void> set_password(std::string_view value) const;
    StoreResult<std::string> get_password() const;
    StoreResult<void> delete_password() const;
    const std::string& account() const { return m_account; }

private:
    std::shared_ptr<SecretStore> m_store;
    std::string m_account;
};

StoreResult<KeyringEntry> open_keyring_entry(std::string_view account);

}  // namespace vestral
