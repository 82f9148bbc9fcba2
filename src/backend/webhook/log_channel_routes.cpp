/*
 * Serves the page's log lines, the channel listing and the proposed number for a new channel.
 * Channel keys take the form platform_number, and next_channel_route proposes one above the
 * largest number listed for the platform. When the store listing fails, both listing routes still
 * answer 200, with status "error" and the store's message.
 */
#include "backend/base/action_log.h"
#include "backend/base/text.h"
#include "backend/json/writer.h"
#include "backend/security_service/channels.h"
#include "backend/webhook/routes.h"

#include <algorithm>

namespace vestral {
namespace {

// The page's log lines are cut here; the window's log command writes them whole.
constexpr std::size_t k_client_log_chars = 2000;

}  // namespace

AgentReply client_log_route(const ClientLogBody& body)
{
    // A missing level logs as "info". Redaction runs on the whole message, and only the masked
    // text is cut to k_client_log_chars.
    const std::string level = body.level.value_or("info");
    const std::string masked = redact_log_message(body.message);
    append_log("ui[" + level + "]: " + std::string(text::prefix_chars(masked, k_client_log_chars)));
    return json_reply(json::dump_compact(json::Value{{"status", "ok"}}));
}

AgentReply channels_route()
{
    auto listed = list_channels();
    if (!listed) {
        // A store that cannot be reached is told, never shown as no channels.
        return json_reply(json::dump_compact(
            json::Value{{"channels", json::Value::array()}, {"message", listed.error()}, {"status", "error"}}));
    }
    return json_reply(json::dump_compact(json::Value{{"channels", *listed}, {"status", "ok"}}));
}

std::optional<std::uint32_t> parse_channel_number(std::string_view text)
{
    // Only an optional '+' and decimal digits are accepted: "", "+", "-1", " 3" and values above
    // UINT32_MAX give none. Overflow is checked in 64 bits after each digit, so "4294967296" fails
    // at its last digit instead of wrapping.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

std::uint64_t next_channel_number(const std::vector<std::string>& keys, std::string_view platform)
{
    std::uint32_t largest = 0;
    for (const auto& key : keys) {
        // The split is at the last underscore, so "my_bot_3" belongs to platform "my_bot" with
        // number 3. Keys whose suffix is not a number are skipped.
        const auto underscore = key.rfind('_');
        if (underscore == std::string::npos || std::string_view(key).substr(0, underscore) != platform) {
            continue;
        }
        if (const auto number = parse_channel_number(std::string_view(key).substr(underscore + 1))) {
            largest = std::max(largest, *number);
        }
    }
    // The sum is taken in 64 bits, so a largest number of UINT32_MAX gives 4294967296 rather than
    // 0. With no matching key the result is 1. Example: telegram_1, telegram_3 and vk_5 with
    // platform "telegram" give 4.
    return static_cast<std::uint64_t>(largest) + 1;
}

AgentReply next_channel_route(std::string_view platform)
{
    // The platform is trimmed and lowercased, and keys are then compared exactly against that
    // form.
    const std::string name = text::trim_lower(platform);
    const auto listed = list_channels();
    if (!listed) {
        // Without the list the next number would be a guess, and a guess may
        // name a channel that exists, which the next save then overwrites.
        return json_reply(json::dump_compact(json::Value{{"message", listed.error()}, {"status", "error"}}));
    }
    const std::uint64_t next = next_channel_number(*listed, name);
    return json_reply(json::dump_compact(json::Value{{"next_index", next},
                                                     {"platform", name},
                                                     {"platform_key", name + "_" + std::to_string(next)},
                                                     {"status", "ok"}}));
}

}  // namespace vestral
