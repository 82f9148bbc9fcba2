/*
 * Routes a post to one platform by its designator. The designator is trimmed and lower-cased, and
 * the platform word is taken from its normalized channel key. The stored credentials are loaded on
 * the store runner, then the word is looked up in a fixed table and the matching publisher is
 * awaited. Because credentials load first, a word with nothing stored fails as "not configured"
 * before it could fail as "Unknown platform".
 */
#include "backend/platforms/mod.h"

#include "backend/base/text.h"
#include "backend/platforms/max.h"
#include "backend/platforms/telegram.h"
#include "backend/platforms/threads.h"
#include "backend/platforms/vk.h"
#include "backend/platforms/website.h"
#include "backend/platforms/youtube.h"
#include "backend/platforms/zen.h"
#include "backend/runtime/named_task.h"
#include "backend/security_service/channels.h"
#include "backend/security_service/store_job.h"

#include <string_view>

namespace vestral {
namespace {

using Publisher = boost::asio::awaitable<PublishOutcome> (*)(std::string title, std::string text, std::string api_key,
                                                             std::string extra, PublisherLink link);

struct PublisherEntry {
    std::string_view word;
    Publisher publish;
};

// Platform words are compared byte for byte after lower-casing; "dzen" and
// "site" are older names that users still type.
constexpr PublisherEntry k_publishers[] = {
    {"telegram", &publish_telegram}, {"vk", &publish_vk},           {"zen", &publish_zen},
    {"dzen", &publish_zen},          {"youtube", &publish_youtube}, {"threads", &publish_threads},
    {"website", &publish_website},   {"site", &publish_website},    {"max", &publish_max},
};

// A linear scan for an exact match; aliases such as "dzen" point to the same publisher.
Publisher find_publisher(std::string_view word)
{
    for (const auto& entry : k_publishers) {
        if (entry.word == word) {
            return entry.publish;
        }
    }
    return nullptr;
}

}  // namespace

boost::asio::awaitable<PublishOutcome> publish_to_platform(std::string designator, const PublishRequest& post,
                                                           PublisherLink link)
{
    const std::string prepared = text::trim_lower(designator);
    const std::string key = normalize_channel_key(prepared);
    // The word is everything before the first '_', or the whole key when there is none; a key of
    // "telegram_news" gives "telegram".
    const std::string word = key.substr(0, key.find('_'));

    // The credentials are looked up under the designator itself, so a bare
    // name still finds a channel stored under its older account.
    auto load = run_store([prepared] { return load_credentials(prepared); });
    // The load runs on the store runner and is awaited here, so the lookup happens before any
    // publisher is chosen.
    auto credentials = co_await named_task(load);
    if (!credentials) {
        co_return fail(word + " not configured: " + credentials.error().message);
    }
    const Publisher publish = find_publisher(word);
    if (publish == nullptr) {
        co_return fail("Unknown platform: " + word);
    }
    // Credentials without an extra pass an empty string, which the publishers that need a target
    // id reject as blank.
    const std::string extra = credentials->extra.value_or("");
    co_return co_await publish(post.title, post.text, credentials->api_key, extra, std::move(link));
}

}  // namespace vestral
