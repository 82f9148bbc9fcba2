/*
 * Publishes to Threads in two steps on one client. The first is a form POST that creates a text
 * item under the user id, and its JSON answer must carry a string "id". The second is a form POST
 * that publishes that creation id. The first answer is read as JSON whatever its status, while the
 * second is judged by status alone. Both steps send the access token as a form field, not a
 * header.
 */
#include "backend/platforms/threads.h"

#include "backend/base/text.h"
#include "backend/config.h"
#include "backend/net/body_quote.h"
#include "backend/platforms/common.h"

namespace vestral {
namespace {

std::string threads_url(std::string_view api_host, std::string_view user_id,
                        std::string_view method)
{
    std::string url(api_host);
    // Given user "42" and method "threads", this yields <host>/v1.0/42/threads.
    url += "/v1.0/";
    url += user_id;
    url += '/';
    url += method;
    return url;
}

}  // namespace

net::Request threads_creation_request(std::string_view api_host, std::string_view title,
                                      std::string_view text, std::string_view access_token,
                                      std::string_view user_id)
{
    // Title and text are joined by a blank line and sent uncut.
    return platforms::form_post(threads_url(api_host, user_id, "threads"),
                                {{"media_type", "TEXT"},
                                 {"text", std::string(title) + "\n\n" + std::string(text)},
                                 {"access_token", std::string(access_token)}});
}

Result<std::string> threads_created_id(const net::Answer& answer)
{
    if (const auto broken = platforms::transfer_error(answer)) {
        return fail("Threads network error: " + *broken);
    }
    const auto reply = platforms::read_json_answer(*answer);
    if (!reply) {
        return fail("Threads parse error: " + reply.error());
    }
    // A string "id" decides success whatever the status; an id of another JSON type counts as
    // missing.
    if (auto id = platforms::string_member(*reply, "id")) {
        return *std::move(id);
    }
    // error.message is used only when "error" holds a string member "message"; otherwise the
    // detail stays "unknown".
    std::string detail = "unknown";
    if (const json::Value* error = platforms::member(*reply, "error")) {
        detail = platforms::string_member(*error, "message").value_or(detail);
    }
    return fail("Threads creation error: " + net::quote_body(detail));
}

net::Request threads_publish_request(std::string_view api_host, std::string_view creation_id,
                                     std::string_view access_token, std::string_view user_id)
{
    return platforms::form_post(threads_url(api_host, user_id, "threads_publish"),
                                {{"creation_id", std::string(creation_id)},
                                 {"access_token", std::string(access_token)}});
}

PublishOutcome judge_threads_publish_answer(const net::Answer& answer)
{
    return platforms::judge_by_status(answer, "Threads publish error: ",
                                      "Threads publish API error: ");
}

boost::asio::awaitable<PublishOutcome> publish_threads(std::string title, std::string text, std::string api_key,
                                                       std::string extra, SharedReservation reservation)
{
    // The same checks as publish_with_token, done here because this two-step flow does not go
    // through it.
    if (text::is_blank(api_key)) {
        co_return fail("Threads access_token is empty");
    }
    if (text::is_blank(extra)) {
        co_return fail("Threads user_id (extra) is empty");
    }
    // One client carries both steps of this publication.
    auto client = net::HttpClient::create(platforms::client_options(std::move(reservation)));
    // A client that cannot be built fails before either request is sent.
    if (!client) {
        co_return fail("Threads network error: " + client.error());
    }
    const std::string host = endpoints().threads_api;
    const auto creation = threads_creation_request(host, title, text, api_key, extra);
    const auto creation_answer = co_await client->send(creation);
    const auto created = threads_created_id(creation_answer);
    // A failed creation stops before the publish request; its text already names Threads and the
    // step.
    if (!created) {
        co_return fail(created.error());
    }
    // The creation id from the first answer is the only link between the two requests.
    const auto publication = threads_publish_request(host, *created, api_key, extra);
    const auto answer = co_await client->send(publication);
    co_return judge_threads_publish_answer(answer);
}

}  // namespace vestral
