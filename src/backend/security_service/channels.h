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
// load_credentials or of the index): that gives its text instead of a list
// that would look empty or short.
Result<std::vector<std::string>> list_channels();

}  // namespace vestral
