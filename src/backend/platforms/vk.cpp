/*
 * Publishes a post to a VK community wall. It builds a form-encoded wall.post call from the title,
 * text, token and community id, then turns VK's answer into a publish outcome. publish_vk hands
 * the k_vk descriptor to platforms::publish_with_token. The descriptor pairs the request builder
 * and the judge with the token and extra field names and the API host.
 */
#include "backend/platforms/vk.h"

#include "backend/config.h"
#include "backend/net/body_quote.h"
#include "backend/net/status_reason.h"
#include "backend/platforms/common.h"

namespace vestral {

// The title is never shortened; only the text passes through cut_text with k_vk_text_limit and the
// site-link ending.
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
    // An id given already negated is kept, so "-123" and "123" both become "-123". An empty id
    // yields just "-".
    if (community_id.starts_with('-')) {
        return std::string(community_id);
    }
    return "-" + std::string(community_id);
}

net::Request vk_wall_post_request(std::string_view api_host, std::string_view title,
                                  std::string_view text, std::string_view access_token,
                                  std::string_view community_id)
{
    // The wall.post fields go form-encoded, not as JSON, with the API version pinned by
    // k_vk_api_version.
    return platforms::form_post(std::string(api_host) + "/method/wall.post",
                                {{"access_token", std::string(access_token)},
                                 {"owner_id", vk_owner_id(community_id)},
                                 {"message", vk_message(title, text)},
                                 {"from_group", "1"},
                                 {"v", k_vk_api_version}});
}

namespace {

// VK's own message inside a reply's `error`, when it gives one.
std::optional<std::string> vk_error_message(const json::Value& reply)
{
    if (const json::Value* error = platforms::member(reply, "error")) {
        return platforms::string_member(*error, "error_msg");
    }
    return std::nullopt;
}

}  // namespace

PublishOutcome judge_vk_answer(const net::Answer& answer)
{
    if (const auto broken = platforms::transfer_error(answer)) {
        return fail("VK network error: " + *broken);
    }
    // This line is reached only when transfer_error found no fault, so the answer can be
    // dereferenced. The JSON is read before the status check so that a refusal can still quote
    // VK's error_msg.
    const auto reply = platforms::read_json_answer(*answer);
    if (!net::is_success_status(answer->status)) {
        // A refusal whatever the body holds (an overloaded or limiting front
        // answers with a body that has no `error`); VK's message says most.
        std::string text = "VK API error (" + net::status_with_reason(answer->status) + ")";
        // A body that failed to parse, or that has no error.error_msg, falls through to quoting
        // the raw body.
        if (const auto message = reply ? vk_error_message(*reply) : std::nullopt) {
            return fail(text + ": " + net::quote_body(*message));
        }
        if (!answer->body.empty()) {
            text += ": " + net::quote_body(answer->body);
        }
        return fail(text);
    }
    if (!reply) {
        return fail("VK parse error: " + reply.error());
    }
    // A 2xx JSON reply counts as sent only if it has no top-level error. For example, 200 with
    // {"error":{"error_msg":"Access denied"}} still fails with that message quoted.
    if (platforms::member(*reply, "error") == nullptr) {
        return k_sent;
    }
    return fail("VK API error: " + net::quote_body(vk_error_message(*reply).value_or("unknown error")));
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
