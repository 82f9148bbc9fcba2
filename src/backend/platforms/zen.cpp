/*
 * Publishes a Дзен post. It builds one bearer-authorised JSON call with the text marked as HTML,
 * and judges the answer mainly by its status. publish_zen passes the k_zen descriptor to the
 * shared token publisher.
 */
#include "backend/platforms/zen.h"

#include "backend/config.h"
#include "backend/net/body_quote.h"
#include "backend/net/status_reason.h"
#include "backend/platforms/common.h"

namespace vestral {

net::Request zen_post_request(std::string_view api_host, std::string_view title,
                              std::string_view text, std::string_view access_token,
                              std::string_view publication_id)
{
    json::Value body = json::Value::object();
    body["content"] = text;
    body["format"] = "html";
    // An empty publication id is still sent as an empty string.
    body["publication_id"] = publication_id;
    body["title"] = title;
    return platforms::json_post(std::string(api_host) + "/v1/posts", body,
                                {{"Authorization", "Bearer " + std::string(access_token)}});
}

PublishOutcome judge_zen_answer(const net::Answer& answer)
{
    if (!answer) {
        return fail("Дзен network error: " + answer.error());
    }
    // Success is decided before the body is checked, so a 2xx answer whose body failed to arrive
    // still counts as sent.
    if (net::is_success_status(answer->status)) {
        return k_sent;
    }
    // For a refusal, a broken body is reported as a network error rather than quoted as an API
    // error.
    if (const auto broken = platforms::body_fault(*answer)) {
        return fail("Дзен network error: " + *broken);
    }
    return fail("Дзен API error (" + net::status_with_reason(answer->status) + "): " + net::quote_body(answer->body));
}

// Only the token is required: the publication id may be left empty.
constexpr platforms::TokenPublisher k_zen{
    .name = "Дзен", .token_field = "access_token", .extra_field = "", .api_host = &Endpoints::dzen_api,
    .build_request = &zen_post_request, .judge_answer = &judge_zen_answer};

boost::asio::awaitable<PublishOutcome> publish_zen(std::string title, std::string text, std::string api_key,
                                                   std::string extra, SharedReservation reservation)
{
    return platforms::publish_with_token(k_zen, std::move(title), std::move(text), std::move(api_key),
                                         std::move(extra), std::move(reservation));
}

}  // namespace vestral
