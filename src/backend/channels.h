#pragma once

#include "backend/result.h"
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

// The stored form of a channel's entry: compact JSON, members in declared
// order, `extra` null when absent. The values are written as given (the key
// save route passes vault texts).
std::string credentials_record_text(const PlatformCredentials& record);
// The channel's credentials in plain text, or why they cannot be read; a
// store that could not be reached is kept apart from a missing or unreadable
// entry.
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
// except a store that cannot be reached at all: that gives the store's
// description instead of a list that would look empty.
Result<std::vector<std::string>> list_channels();

}  // namespace vestral
