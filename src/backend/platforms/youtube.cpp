#include "backend/platforms/youtube.h"

#include "backend/config.h"
#include "backend/platforms/common.h"
#include "backend/text.h"

namespace vestral {

net::Request youtube_community_post_request(std::string_view api_host, std::string_view title,
                                            std::string_view text, std::string_view access_token,
                                            std::string_view channel_id)
{
    json::Value snippet = json::Value::object();
    snippet["channelId"] = channel_id;
    snippet["text"] = std::string(title) + "\n\n" + std::string(text);
    json::Value body = json::Value::object();
    body["snippet"] = std::move(snippet);
    return platforms::json_post(std::string(api_host) + "/youtube/v3/communityPosts", body,
                                {{"Authorization", "Bearer " + std::string(access_token)}});
}

PublishOutcome judge_youtube_answer(const Result<net::Response>& answer)
{
    return platforms::judge_by_status(answer, "YouTube network error: ", "YouTube API error: ");
}

boost::asio::awaitable<PublishOutcome> publish_youtube(std::string title, std::string text, std::string api_key,
                                                       std::string extra, SharedReservation reservation)
{
    if (text::is_blank(api_key)) {
        co_return fail("YouTube access_token is empty");
    }
    if (text::is_blank(extra)) {
        co_return fail("YouTube channel_id (extra) is empty");
    }
    auto request = youtube_community_post_request(endpoints().youtube_api, title, text, api_key,
                                                  extra);
    const auto answer = co_await platforms::send_once(request, reservation);
    co_return judge_youtube_answer(answer);
}

}  // namespace vestral
