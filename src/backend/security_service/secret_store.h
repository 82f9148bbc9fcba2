#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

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

// An OS secret store: entries addressed by (service, account), one text value each.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual StoreResult<void> set(std::string_view service, std::string_view account,
                                  std::string_view value) = 0;
    virtual StoreResult<std::string> get(std::string_view service, std::string_view account) = 0;
    virtual StoreResult<void> remove(std::string_view service, std::string_view account) = 0;

    // Whether the store takes (service, account) as an address at all; asked
    // when an entry is opened. An empty name is refused by every store.
    virtual StoreResult<void> check_address(std::string_view service, std::string_view account);
};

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
