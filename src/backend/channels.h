#pragma once

#include "backend/result.h"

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
Result<PlatformCredentials> load_credentials(std::string_view designator);
std::vector<std::string> load_channels_index();
Status save_channels_index(const std::vector<std::string>& keys);
Status add_channel_to_index(const std::string& key);
std::vector<std::string> list_channels();

// Removes every element equal to key; writes only when one was removed. The
// whole read-change-write runs under the index lock.
Status remove_channel_from_index(const std::string& key);

}  // namespace vestral
