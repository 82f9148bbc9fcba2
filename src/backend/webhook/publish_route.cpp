/*
 * Runs one publication through publish_post and turns its per-channel outcomes into the reply: a
 * "platforms" object keyed by channel text, plus an overall status. The same rule is handed to
 * publish_post as route_final_status, so both sides judge the deduplicated channel results in the
 * same way.
 */
#include "backend/base/console.h"
#include "backend/json/writer.h"
#include "backend/publishing/publication.h"
#include "backend/runtime/named_task.h"
#include "backend/webhook/routes.h"

namespace vestral {
namespace {

// One member per distinct channel text; a repeated channel keeps its place
// and takes the later outcome.
json::Ordered channel_results(const std::vector<ChannelOutcome>& outcomes, const std::string& publish_id)
{
    json::Ordered results = json::Ordered::object();
    for (const auto& [channel, outcome] : outcomes) {
        json::Ordered entry = json::Ordered::object();
        // A success carries the outcome's own status text and a post id built from publish_id; a
        // failure carries "error" and its error text. message_id is always null.
        entry["status"] = outcome ? *outcome : std::string("error");
        entry["message_id"] = nullptr;
        entry["post_id"] = outcome ? json::Ordered("post_" + publish_id) : json::Ordered(nullptr);
        entry["error"] = outcome ? json::Ordered(nullptr) : json::Ordered(outcome.error());
        results[channel] = std::move(entry);
    }
    return results;
}

std::vector<std::string> result_statuses(const json::Ordered& results)
{
    std::vector<std::string> statuses;
    for (const auto& [channel, entry] : results.items()) {
        statuses.push_back(entry["status"].get<std::string>());
    }
    return statuses;
}

// The route's rule: an error only when every distinct channel failed.
std::string route_final_status(const std::vector<ChannelOutcome>& outcomes)
{
    // publish_id is left empty because only the statuses are read.
    return overall_publish_status(result_statuses(channel_results(outcomes, {})));
}

}  // namespace

std::string overall_publish_status(const std::vector<std::string>& channel_statuses)
{
    // A publication with no channels counts as a success.
    if (channel_statuses.empty()) {
        return "success";
    }
    // One channel that did not fail is enough: ["error", "ok"] gives "success", while ["error",
    // "error"] gives "error".
    for (const auto& status : channel_statuses) {
        if (status != "error") {
            return "success";
        }
    }
    return "error";
}

boost::asio::awaitable<AgentReply> publish_route(SharedAgentState state, PublishRequest post,
                                                 SharedReservation reservation)
{
    console_line("📥 Получен контент: " + post.title + " (" + post.publish_id + ")");
    auto publish = publish_post(*state, post, route_final_status, std::move(reservation));
    const std::vector<ChannelOutcome> outcomes = co_await named_task(publish);

    json::Ordered results = channel_results(outcomes, post.publish_id);
    json::Ordered reply = json::Ordered::object();
    reply["publish_id"] = post.publish_id;
    // The status is judged from the merged results rather than the raw outcomes, so a channel that
    // failed and then succeeded counts once, as a success.
    reply["status"] = overall_publish_status(result_statuses(results));
    reply["platforms"] = std::move(results);
    co_return json_reply(json::dump_compact(reply));
}

}  // namespace vestral
