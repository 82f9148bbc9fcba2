#pragma once

#include "backend/base/result.h"
#include "backend/security_service/secret_store.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestral {

inline constexpr const char* k_channels_index_account = "__channels_index__";

// The seven platforms, in the order used wherever all are listed.
inline constexpr const char* k_platforms[] = {"telegram", "vk", "zen", "youtube",
                                              "threads", "website", "max"};

struct PlatformCredentials {
    std::string platform;
    std::string api_key;
    std::optional<std::string> extra;
};

std::string normalize_channel_key(std::string_view designator);

// The store keeps entries of its own (the master key, the channels index)
// under accounts that begin and end with two underscores; every name of that
// form, those to come included, is kept from the channels, so that no channel
// can read, overwrite or delete one of them.
bool is_reserved_account(std::string_view key);
// Why a channel key of that form is refused.
std::string reserved_name_error(std::string_view key);

// The stored form of a channel's entry: compact JSON, members in declared
// order, `extra` null when absent. The values are written as given (the key
// save route passes vault texts).
std::string credentials_record_text(const PlatformCredentials& record);
// The channel's credentials in plain text, or why they cannot be read; a
// store that could not be read is kept apart from a missing or unreadable
// entry. A reserved key is refused before the store is asked.
AccessResult<PlatformCredentials> load_credentials(std::string_view designator);
// The index in stored order; empty on any failure.
std::vector<std::string> load_channels_index();
Status save_channels_index(const std::vector<std::string>& keys);

// Both write the index only after a read that found it or found no entry:
// an index that could not be read is never replaced by a shorter one. The
// whole read-change-write runs under the index lock. Removal drops every
// element equal to key and writes only when one was removed.
Status add_channel_to_index(const std::string& key);
Status remove_channel_from_index(const std::string& key);

// The sorted configured channel keys. What cannot be read is left out,
// except a store or master key that cannot be read (a store fault of
// load_credentials or of the index, a stored master key that cannot be used,
// or none while sealed channel values exist): that gives its text instead of
// a list that would look empty or short.
Result<std::vector<std::string>> list_channels();

// Why the store's channel values cannot be opened as a whole, if they cannot:
// a master key that cannot be read or used, or none at all while channel
// entries hold sealed values (the text then says how many channel keys are
// lost). Nothing when the key is good, or missing with nothing sealed yet.
std::optional<std::string> master_key_problem();

// The text of a missing master key under which `sealed` channel keys were sealed.
std::string master_key_missing_text(std::size_t sealed);

// Makes the master key before a save seals a value, when the store holds
// none. When channel entries already hold values sealed under a key that is
// gone, the save still goes on, and a console line and the action log say
// that a new master key was made and how many keys must be entered again.
AccessResult<void> prepare_master_key_for_save();

}  // namespace vestral
