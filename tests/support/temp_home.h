#pragma once

#include "backend/base/result.h"
#include "backend/security_service/memory_store.h"
#include "backend/security_service/secret_store.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vestral::test {

// A fresh temporary directory as HOME, with LOCALAPPDATA unset, for the
// lifetime of the object; both variables and the directory are restored or
// removed on destruction. Not for tests that run in parallel threads.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // Where device.json lives under this HOME.
    std::filesystem::path data_dir() const { return m_path / ".local/share/vestral"; }

private:
    std::filesystem::path m_path;
    std::optional<std::string> m_old_home;
    std::optional<std::string> m_old_local_app_data;
};

// A fresh in-memory store in force for the lifetime of the object; the
// store in force before is restored on destruction.
class ScopedMemoryStore {
public:
    ScopedMemoryStore();
    ~ScopedMemoryStore();
    ScopedMemoryStore(const ScopedMemoryStore&) = delete;
    ScopedMemoryStore& operator=(const ScopedMemoryStore&) = delete;

    MemoryStore& operator*() const { return *m_store; }
    MemoryStore* operator->() const { return m_store.get(); }
    const std::shared_ptr<MemoryStore>& get() const { return m_store; }

private:
    std::shared_ptr<MemoryStore> m_store;
    std::shared_ptr<SecretStore> m_previous;
};

// Writes a channel's entry in the stored record form into the store in
// force: {"platform":key,"api_key":api_key,"extra":extra or null}. The values
// are stored as given, so plain text works (it needs no master key); pass
// vault texts to exercise decryption. The channels index is not touched.
Status store_test_channel(const std::string& key, const std::string& api_key,
                          const std::optional<std::string>& extra = std::nullopt);

}  // namespace vestral::test
