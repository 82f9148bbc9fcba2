#include "backend/console.h"
#include "backend/json/writer.h"
#include "backend/platforms/mod.h"
#include "backend/webhook/routes.h"

// g++ 12 takes the coroutine frame that asio allocates with aligned_alloc and
// frees with free for a mismatched pair once this function is inlined; the
// pair matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vestral {

std::string overall_publish_status(const std::vector<std::string>& channel_statuses)
{
    if (channel_statuses.empty()) {
        return "success";
    }
    for (const auto& status : channel_statuses) {
        if (status != "error") {
            return "success";
        }
    }
    return "error";
}

boost::asio::awaitable<AgentReply> publish_route(SharedAgentState state, PublishRequest post)
{
    console_line("📥 Получен контент: " + post.title + " (" + post.publish_id + ")");
    LastPublish record{
        .publish_id = post.publish_id,
        .title = post.title,
        .platforms = post.platforms,
        .at = unix_seconds_text(),
        .status = "processing",
    };
    auto begin = state->begin_publish(std::move(record));
    co_await std::move(begin);

    // One member per distinct channel text; a repeated channel keeps its
    // place and takes the later outcome.
    json::Ordered results = json::Ordered::object();
    for (const auto& channel : post.platforms) {
        auto publish = publish_to_platform(channel, post);
        const PublishOutcome outcome = co_await std::move(publish);
        json::Ordered entry = json::Ordered::object();
        if (outcome) {
            entry["status"] = *outcome;
            entry["message_id"] = nullptr;
            entry["post_id"] = "post_" + post.publish_id;
            entry["error"] = nullptr;
            results[channel] = std::move(entry);
            console_line("✅ Опубликовано в " + channel + ": " + post.publish_id);
        } else {
            entry["status"] = "error";
            entry["message_id"] = nullptr;
            entry["post_id"] = nullptr;
            entry["error"] = outcome.error();
            results[channel] = std::move(entry);
            console_line("❌ Ошибка в " + channel + ": " + outcome.error());
        }
    }

    std::vector<std::string> statuses;
    for (const auto& [channel, entry] : results.items()) {
        statuses.push_back(entry["status"].get<std::string>());
    }
    const std::string overall = overall_publish_status(statuses);
    auto finish = state->finish_publish(post.publish_id, overall);
    co_await std::move(finish);

    json::Ordered reply = json::Ordered::object();
    reply["publish_id"] = post.publish_id;
    reply["status"] = overall;
    reply["platforms"] = std::move(results);
    co_return json_reply(json::dump_compact(reply));
}

}  // namespace vestral
