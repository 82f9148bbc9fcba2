#include "backend/publishing/publication.h"

#include "backend/base/console.h"
#include "backend/runtime/named_task.h"

namespace vestral {

boost::asio::awaitable<std::vector<ChannelOutcome>> publish_post(AgentState& state, const PublishRequest& post,
                                                                 FinalStatusRule rule, SharedReservation reservation)
{
    LastPublish record{
        .publish_id = post.publish_id,
        .title = post.title,
        .platforms = post.platforms,
        .at = unix_seconds_text(),
        .status = "processing",
    };
    auto begin = state.begin_publish(std::move(record));
    co_await named_task(begin);

    std::vector<ChannelOutcome> outcomes;
    outcomes.reserve(post.platforms.size());
    for (const std::string& channel : post.platforms) {
        auto publish = publish_to_platform(channel, post, reservation);
        PublishOutcome outcome = co_await named_task(publish);
        if (outcome) {
            console_line("✅ Опубликовано в " + channel + ": " + post.publish_id);
        } else {
            console_line("❌ Ошибка в " + channel + ": " + outcome.error());
        }
        outcomes.push_back({channel, std::move(outcome)});
    }

    std::string final_status = rule(outcomes);
    auto finish = state.finish_publish(post.publish_id, std::move(final_status));
    co_await named_task(finish);
    co_return outcomes;
}

}  // namespace vestral
