#include "backend/platforms/vk.h"

#include "backend/base/config.h"
#include "backend/net/body_quote.h"
#include "backend/platforms/common.h"

namespace vestral {

std::string vk_message(std::string_view title, std::string_view text)
{
    std::string message = "📝 ";
    message += title;
    message += "\n\n";
    message += cut_text(text, k_vk_text_limit, "...\n\nЧитать полностью на сайте");
    return message;
}

std::string vk_owner_id(std::string_view community_id)
{
    if (community_id.starts_with('-')) {
        return std::string(community_id);
    }
    return "-" + std::string(community_id);
}

net::Request vk_wall_post_request(std::string_view api_host, std::string_view title,
                                  std::string_view text, std::string_view access_token,
                                  std::string_view community_id)
{
    return platforms::form_post(std::string(api_host) + "/method/wall.post",
                                {{"access_token", std::string(access_token)},
                                 {"owner_id", vk_owner_id(community_id)},
                                 {"message", vk_message(title, text)},
                                 {"from_group", "1"},
                                 {"v", k_vk_api_version}});
}

PublishOutcome judge_vk_answer(const Result<net::Response>& answer)
{
    if (const auto broken = platforms::transfer_error(answer)) {
        return fail("VK network error: " + *broken);
    }
    const auto reply = platforms::read_json_answer(*answer);
    if (!reply) {
        return fail("VK parse error: " + reply.error());
    }
    const json::Value* error = platforms::member(*reply, "error");
    if (error == nullptr) {
        return k_sent;
    }
    return fail("VK API error: " +
                net::quote_body(platforms::string_member(*error, "error_msg").value_or("unknown error")));
}

constexpr platforms::TokenPublisher k_vk{
    .name = "VK", .token_field = "access_token", .extra_field = "group_id", .api_host = &Endpoints::vk_api,
    .build_request = &vk_wall_post_request, .judge_answer = &judge_vk_answer};

boost::asio::awaitable<PublishOutcome> publish_vk(std::string title, std::string text, std::string api_key,
                                                  std::string extra, SharedReservation reservation)
{
    return platforms::publish_with_token(k_vk, std::move(title), std::move(text), std::move(api_key),
                                         std::move(extra), std::move(reservation));
}

}  // namespace vestral
