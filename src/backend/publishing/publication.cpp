/*
 * Publishes one post to each of its channels in list order and keeps the agent's last-publication
 * record in step. The record starts as "processing" and gets its final status from `rule` once
 * every channel has an outcome. A recorder, when given, can supply a known outcome that skips a
 * channel, and it hears each fresh result. Each transfer gets a fresh send record and the
 * publication's shared reservation.
 */
#include "backend/publishing/publication.h"

#include "backend/base/console.h"
#include "backend/runtime/named_task.h"

#include <algorithm>
#include <memory>

namespace vestral {

std::size_t occurrence_of(const std::vector<std::string>& channels, std::size_t index)
{
    // Precondition: index < channels.size(); only entries before index are counted, so
    // {"a","b","a"} at index 2 gives 1.
    const auto before = channels.begin() + static_cast<std::ptrdiff_t>(index);
    return static_cast<std::size_t>(std::count(channels.begin(), before, channels[index]));
}

boost::asio::awaitable<std::vector<ChannelOutcome>> publish_post(AgentState& state, const PublishRequest& post,
                                                                 FinalStatusRule rule, SharedReservation reservation,
                                                                 ChannelRecorder* recorder)
{
    // Built as a named value before any await, per the rule in named_task.h.
    LastPublish record{
        .publish_id = post.publish_id,
        .title = post.title,
        .platforms = post.platforms,
        .at = unix_seconds_text(),
        .status = "processing",
    };
    // `flight` lives until the coroutine returns, across every channel below.
    const AgentState::Flight flight = state.take_off(record);
    auto begin = state.begin_publish(std::move(record));
    co_await named_task(begin);

    std::vector<ChannelOutcome> outcomes;
    outcomes.reserve(post.platforms.size());
    for (std::size_t index = 0; index < post.platforms.size(); ++index) {
        const std::string& channel = post.platforms[index];
        // Duplicate channel texts are told apart by this count for the recorder.
        const std::size_t occurrence = occurrence_of(post.platforms, index);
        if (recorder != nullptr) {
            auto ask = recorder->before(channel, occurrence);
            std::optional<PublishOutcome> known = co_await named_task(ask);
            if (known) {
                console_line(*known ? "ℹ️ Уже опубликовано в " + channel + ": " + post.publish_id
                                    : "❌ Ошибка в " + channel + ": " + known->error());
                outcomes.push_back({channel, std::move(*known)});
                continue;
            }
        }
        auto sends = std::make_shared<net::SendRecord>();
        auto publish = publish_to_platform(channel, post, PublisherLink(reservation, sends));
        PublishOutcome outcome = co_await named_task(publish);
        if (recorder != nullptr) {
            // `in_doubt` is set only on failure, and only when the send record says a request may
            // have reached the platform.
            auto tell = recorder->after(channel, occurrence, outcome, !outcome && sends->in_doubt());
            co_await named_task(tell);
        }
        if (outcome) {
            console_line("✅ Опубликовано в " + channel + ": " + post.publish_id);
        } else {
            console_line("❌ Ошибка в " + channel + ": " + outcome.error());
        }
        outcomes.push_back({channel, std::move(outcome)});
    }

    // `rule` sees every outcome, recorded ones included, in channel order.
    std::string final_status = rule(outcomes);
    auto finish = state.finish_publish(post.publish_id, std::move(final_status));
    co_await named_task(finish);
    co_return outcomes;
}

}  // namespace vestral
