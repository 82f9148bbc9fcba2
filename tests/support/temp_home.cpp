/*
 * Points HOME at a fresh temporary directory with LOCALAPPDATA unset, and installs an in-memory
 * secret store, each undone by its object's destructor; also writes test channel records through
 * the store in force.
 */
#include "support/temp_home.h"

#include "backend/base/output_writer.h"
#include "backend/security_service/channels.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace vestral::test {
namespace {

// Returns nullopt when the variable is unset, which restore_env keeps apart from an empty value.
std::optional<std::string> env_value(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& value)
{
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

}  // namespace

TempHome::TempHome()
    : m_old_home(env_value("HOME")), m_old_local_app_data(env_value("LOCALAPPDATA"))
{
    // mkdtemp replaces the six X's in the buffer in place, so pattern becomes the created
    // directory's path.
    std::string pattern = (std::filesystem::temp_directory_path() / "vestral-home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    m_path = pattern;
    ::setenv("HOME", m_path.c_str(), 1);
    ::unsetenv("LOCALAPPDATA");
}

TempHome::~TempHome()
{
    // A log line still queued would make the folder again after it is gone.
    flush_output();
    restore_env("HOME", m_old_home);
    restore_env("LOCALAPPDATA", m_old_local_app_data);
    std::error_code ignored;
    // Gives the owner full rights on the top directory again in case a test took them away, so
    // remove_all can enter it; errors are ignored so the destructor never throws.
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(m_path, ignored);
}

ScopedMemoryStore::ScopedMemoryStore()
    : m_store(std::make_shared<MemoryStore>()), m_previous(secret_store())
{
    set_secret_store(m_store);
}

ScopedMemoryStore::~ScopedMemoryStore()
{
    set_secret_store(m_previous);
}

Status store_test_channel(const std::string& key, const std::string& api_key,
                          const std::optional<std::string>& extra)
{
    auto entry = open_keyring_entry(key);
    if (!entry) {
        return fail(entry.error().description);
    }
    if (auto saved = entry->set_password(credentials_record_text({key, api_key, extra})); !saved) {
        return fail(saved.error().description);
    }
    return {};
}

}  // namespace vestral::test
