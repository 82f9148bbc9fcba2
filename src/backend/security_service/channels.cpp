#include "backend/security_service/channels.h"

#include "backend/base/action_log.h"
#include "backend/base/console.h"
#include "backend/base/text.h"
#include "backend/json/reader.h"
#include "backend/json/writer.h"
#include "backend/security_service/base64.h"
#include "backend/security_service/secret_store.h"
#include "backend/security_service/vault.h"

#include <algorithm>
#include <mutex>

namespace vestral {

template <>
struct json::Record<PlatformCredentials> {
    static constexpr std::string_view name = "PlatformCredentials";
    static constexpr auto fields = std::make_tuple(
        json::field("platform", &PlatformCredentials::platform, json::Presence::Required),
        json::field("api_key", &PlatformCredentials::api_key, json::Presence::Required),
        json::field("extra", &PlatformCredentials::extra, json::Presence::Optional));
};

namespace {

// Every read-change-write of the channels index runs under this lock, so
// that two updates in the process never lose one another's change.
std::mutex g_index_mutex;

bool contains(const std::vector<std::string>& keys, std::string_view key)
{
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The accounts that may hold a channel's entry: every entry of the service
// but the store's own, or, from a store that cannot list them, those the
// index names and channel 1 of each platform under its key and its legacy
// name; each once.
std::vector<std::string> channel_accounts();

// Whether the vault needs the master key to open `stored`: a vault text whose
// base64 holds more than its 12-byte nonce (anything shorter fails before
// the key is read).
bool needs_master_key(std::string_view stored)
{
    if (!stored.starts_with(k_vault_prefix)) {
        return false;
    }
    auto decoded = base64_decode(text::trim(stored.substr(std::string_view(k_vault_prefix).size())));
    return decoded && decoded->size() > 12;
}

// How many channel entries hold a value that only the master key opens.
// Nothing is decrypted: this counts what a lost master key takes with it.
std::size_t count_sealed_channels()
{
    std::size_t sealed = 0;
    for (const auto& account : channel_accounts()) {
        auto entry = open_keyring_entry(account);
        if (!entry) {
            continue;
        }
        auto value = entry->get_password();
        if (!value) {
            continue;
        }
        auto record = json::read<PlatformCredentials>(*value);
        if (!record) {
            continue;
        }
        if (needs_master_key(record->api_key) || (record->extra && needs_master_key(*record->extra))) {
            ++sealed;
        }
    }
    return sealed;
}

// A channel value opened by the vault; a master key that is gone is a fault
// of the store, told with the number of channel keys it took with it.
AccessResult<std::string> open_sealed(std::string_view stored)
{
    auto plain = decrypt_secret(stored);
    if (!plain && plain.error().master_key_missing) {
        // This value is sealed, so at least one key is lost, whether or not
        // the index names its entry.
        const std::string text = master_key_missing_text(std::max<std::size_t>(count_sealed_channels(), 1));
        return std::unexpected(AccessError(text, text));
    }
    return plain;
}

}  // namespace

std::string master_key_missing_text(std::size_t sealed)
{
    return std::string(k_master_key_missing) + ": the secret store no longer holds the key that sealed " +
           std::to_string(sealed) + " channel key(s); they can no longer be opened and must be entered again";
}

std::optional<std::string> master_key_problem()
{
    auto checked = check_master_key();
    if (checked) {
        return std::nullopt;
    }
    if (!checked.error().master_key_missing) {
        return checked.error().store_fault.value_or(checked.error().message);
    }
    if (const std::size_t sealed = count_sealed_channels(); sealed > 0) {
        return master_key_missing_text(sealed);
    }
    return std::nullopt;
}

AccessResult<void> prepare_master_key_for_save()
{
    auto made = make_master_key_if_missing();
    if (!made) {
        return std::unexpected(std::move(made.error()));
    }
    if (!*made) {
        return {};
    }
    if (const std::size_t sealed = count_sealed_channels(); sealed > 0) {
        const std::string line =
            "⚠️ Мастер-ключ не найден в хранилище секретов: "
            "создан новый. Ключи каналов, сохранённые раньше (" +
            std::to_string(sealed) + "), больше не открываются — введите их заново";
        console_line(line);
        append_log("vault: the master key was missing; a new one was made, and the " + std::to_string(sealed) +
                   " channel key(s) sealed earlier must be entered again");
    }
    return {};
}

std::string normalize_channel_key(std::string_view designator)
{
    std::string key = text::trim_lower(designator);
    if (key.empty()) {
        return "unknown_1";
    }
    if (key.find('_') != std::string::npos) {
        return key;
    }
    return key + "_1";
}

bool is_reserved_account(std::string_view key)
{
    return key.starts_with("__") && key.ends_with("__");
}

std::string reserved_name_error(std::string_view key)
{
    return "Channel name " + std::string(key) + " is reserved for the store's own entries";
}

std::string credentials_record_text(const PlatformCredentials& record)
{
    json::Ordered value = json::Ordered::object();
    value["platform"] = record.platform;
    value["api_key"] = record.api_key;
    value["extra"] = record.extra ? json::Ordered(*record.extra) : json::Ordered(nullptr);
    return json::dump_compact(value);
}

AccessResult<PlatformCredentials> load_credentials(std::string_view designator)
{
    const std::string key = normalize_channel_key(designator);
    if (is_reserved_account(key)) {
        return fail(reserved_name_error(key));
    }
    std::vector<std::string> accounts{key};
    if (designator.find('_') == std::string_view::npos) {
        // A bare platform name may still have its legacy entry under that name.
        accounts.push_back(text::trim_lower(designator));
    }

    AccessError failure("Failed to read: not found");
    std::optional<std::string> stored;
    for (const auto& account : accounts) {
        // The text is the last account's failure; a store that could not be
        // read for any account stays known as such.
        const auto keep = [&failure](AccessError next) {
            if (!next.store_fault) {
                next.store_fault = std::move(failure.store_fault);
            }
            failure = std::move(next);
        };
        auto entry = open_keyring_entry(account);
        if (!entry) {
            keep(access_error("Failed to read: ", entry.error()));
            continue;
        }
        auto value = entry->get_password();
        if (!value) {
            keep(access_error("Failed to read: ", value.error()));
            continue;
        }
        stored = std::move(*value);
        break;
    }
    if (!stored) {
        return std::unexpected(std::move(failure));
    }

    auto record = json::read<PlatformCredentials>(*stored);
    if (!record) {
        return fail("Failed to parse: " + record.error());
    }
    auto api_key = open_sealed(record->api_key);
    if (!api_key) {
        return std::unexpected(std::move(api_key.error()));
    }
    std::optional<std::string> extra;
    if (record->extra) {
        auto plain = open_sealed(*record->extra);
        if (!plain) {
            return std::unexpected(std::move(plain.error()));
        }
        extra = std::move(*plain);
    }
    return PlatformCredentials{normalize_channel_key(record->platform), std::move(*api_key), std::move(extra)};
}

namespace {

// The index as stored; no entry, or a value that is not an array of texts,
// reads as an empty index. Any other failure of the store is given as such.
StoreResult<std::vector<std::string>> read_channels_index()
{
    auto entry = open_keyring_entry(k_channels_index_account);
    if (!entry) {
        return std::unexpected(entry.error());
    }
    auto value = entry->get_password();
    if (!value) {
        if (value.error().kind == StoreErrorKind::NoEntry) {
            return std::vector<std::string>{};
        }
        return std::unexpected(value.error());
    }
    auto keys = json::read<std::vector<std::string>>(*value);
    if (!keys) {
        return std::vector<std::string>{};
    }
    return std::move(*keys);
}

std::vector<std::string> channel_accounts()
{
    auto listed = secret_store()->accounts(k_keyring_service);
    std::vector<std::string> accounts;
    if (listed) {
        accounts = std::move(*listed);
    } else {
        accounts = read_channels_index().value_or(std::vector<std::string>{});
        for (const char* platform : k_platforms) {
            accounts.push_back(std::string(platform) + "_1");
            accounts.emplace_back(platform);
        }
    }
    std::erase_if(accounts, [](const std::string& account) { return is_reserved_account(account); });
    std::sort(accounts.begin(), accounts.end());
    accounts.erase(std::unique(accounts.begin(), accounts.end()), accounts.end());
    return accounts;
}

}  // namespace

std::vector<std::string> load_channels_index()
{
    return read_channels_index().value_or(std::vector<std::string>{});
}

Status save_channels_index(const std::vector<std::string>& keys)
{
    auto entry = open_keyring_entry(k_channels_index_account);
    if (!entry) {
        return fail("index entry: " + entry.error().description);
    }
    json::Value array = json::Value::array();
    for (const auto& key : keys) {
        array.push_back(key);
    }
    if (auto saved = entry->set_password(json::dump_compact(array)); !saved) {
        return fail("index save: " + saved.error().description);
    }
    return {};
}

namespace {

// Reads the index, lets `change` edit it, and saves it when it says it did,
// all under the index's lock.
template <class Change>
Status change_channels_index(Change change)
{
    std::lock_guard lock(g_index_mutex);
    auto read = read_channels_index();
    if (!read) {
        return fail("index read: " + read.error().description);
    }
    if (!change(*read)) {
        return {};
    }
    return save_channels_index(*read);
}

}  // namespace

Status add_channel_to_index(const std::string& key)
{
    return change_channels_index([&key](std::vector<std::string>& keys) {
        if (contains(keys, key)) {
            return false;
        }
        keys.push_back(key);
        std::sort(keys.begin(), keys.end());
        return true;
    });
}

Status remove_channel_from_index(const std::string& key)
{
    return change_channels_index([&key](std::vector<std::string>& keys) {
        const auto kept_end = std::remove(keys.begin(), keys.end(), key);
        if (kept_end == keys.end()) {
            return false;
        }
        keys.erase(kept_end, keys.end());
        return true;
    });
}

Result<std::vector<std::string>> list_channels()
{
    auto index = read_channels_index();
    if (!index && is_store_fault(index.error())) {
        return fail(index.error().description);
    }
    if (auto problem = master_key_problem()) {
        return fail(std::move(*problem));
    }
    std::vector<std::string> keys = index.value_or(std::vector<std::string>{});
    for (const char* platform : k_platforms) {
        const std::string key = std::string(platform) + "_1";
        if (contains(keys, key)) {
            continue;
        }
        auto channel = load_credentials(key);
        if (!channel && channel.error().store_fault) {
            return fail(*channel.error().store_fault);
        }
        if (channel) {
            keys.push_back(key);
            continue;
        }
        auto legacy = load_credentials(platform);
        if (!legacy && legacy.error().store_fault) {
            return fail(*legacy.error().store_fault);
        }
        if (legacy) {
            // A legacy entry under the bare name: list it as channel 1 and
            // remember it in the index; the entry stays where it is.
            keys.push_back(key);
            (void)add_channel_to_index(key);
        }
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

}  // namespace vestral
