/*
 * Publishes a YouTube community post. It sends one JSON call carrying the channel id and the
 * joined title and text, and judges the answer on its status alone through the shared token
 * publisher.
 */
#include "backend/platforms/youtube.h"

#include "backend/config.h"
#include "backend/platforms/common.h"

namespace vestral {

net::Request youtube_community_post_request(std::string_view api_host, std::string_view title,
                                            std::string_view text, std::string_view access_token,
                                            std::string_view channel_id)
{
    json::Value snippet = json::Value::object();
    snippet["channelId"] = channel_id;
    // The title and text are joined by a blank line with no length cut, unlike the VK wall
    // message.
    snippet["text"] = std::string(title) + "\n\n" + std::string(text);
    json::Value body = json::Value::object();
    body["snippet"] = std::move(snippet);
    // The token travels only as a bearer header, not in the body.
    return platforms::json_post(std::string(api_host) + "/youtube/v3/communityPosts", body,
                                {{"Authorization", "Bearer " + std::string(access_token)}});
}

PublishOutcome judge_youtube_answer(const net::Answer& answer)
{
    return platforms::judge_by_status(answer, "YouTube network error: ", "YouTube API error: ");
}

// The channel id comes from the channel's channel_id field and is passed to the builder as its
// last argument.
constexpr platforms::TokenPublisher k_youtube{
    .name = "YouTube", .token_field = "access_token", .extra_field = "channel_id", .api_host = &Endpoints::youtube_api,
    .build_request = &youtube_community_post_request, .judge_answer = &judge_youtube_answer};

boost::asio::awaitable<PublishOutcome> publish_youtube(std::string title, std::string text, std::string api_key,
                                                       std::string extra, SharedReservation reservation)
{
    return platforms::publish_with_token(k_youtube, std::move(title), std::move(text), std::move(api_key),
                                         std::move(extra), std::move(reservation));
}

}  // namespace vestral
