/*
 * Holds the helpers the publishers share: shaping message text, building JSON and form POST
 * requests, reading members of a JSON reply, turning a missing answer or a broken body into an
 * error text, and sending one request on a fresh client. publish_with_token ties these together.
 * It checks the credentials, builds the publisher's request against its configured host, sends it
 * once and hands the answer to the publisher's judge. Each client takes its time limit from a
 * process-wide atomic when client_options runs, which ScopedPublishTimeout swaps and restores.
 */
#include "backend/platforms/common.h"

#include "backend/base/text.h"
#include "backend/json/reader.h"
#include "backend/net/body_quote.h"
#include "backend/net/form_encode.h"
#include "backend/net/status_reason.h"

#include <atomic>

namespace vestral {

std::string cut_text(std::string_view text, std::size_t max_bytes, std::string_view suffix)
{
    if (text.size() <= max_bytes) {
        return std::string(text);
    }
    // The suffix is added after the cut prefix, so the result can pass max_bytes by the suffix's
    // length. For example, a 10-byte text with max 8 and "..." gives up to 11 bytes.
    std::string cut(text::prefix_bytes(text, max_bytes));
    cut += suffix;
    return cut;
}

std::string escape_html_text(std::string_view text)
{
    std::string escaped = text::replace_all(text, "&", "&amp;");
    escaped = text::replace_all(escaped, "<", "&lt;");
    return text::replace_all(escaped, ">", "&gt;");
}

std::optional<json::Value> json_reply_description(const json::Value& reply)
{
    if (const json::Value* found = platforms::member(reply, "description")) {
        return *found;
    }
    return std::nullopt;
}

namespace platforms {
namespace {

// Held as a millisecond count so it can be atomic; it starts at net::k_publish_timeout.
std::atomic<std::chrono::milliseconds::rep> g_timeout_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(net::k_publish_timeout).count()};

}  // namespace

net::Request json_post(std::string url, const json::Value& body, std::vector<net::Header> headers)
{
    net::Request request;
    request.url = std::move(url);
    request.headers = std::move(headers);
    // The JSON content type is appended after whatever headers the caller passed.
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = json::dump_compact(body);
    return request;
}

net::Request form_post(std::string url, const FormFields& fields)
{
    net::Request request;
    request.url = std::move(url);
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    request.body = net::form_encode(fields);
    return request;
}

const json::Value* member(const json::Value& value, std::string_view name)
{
    // Arrays, strings, numbers and null all give nullptr here, so callers can probe any parsed
    // reply.
    if (!value.is_object()) {
        return nullptr;
    }
    const auto found = value.find(name);
    return found == value.end() ? nullptr : &*found;
}

std::optional<std::string> string_member(const json::Value& value, std::string_view name)
{
    const json::Value* found = member(value, name);
    if (found == nullptr || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

std::optional<std::string> body_fault(const net::Response& answer)
{
    if (answer.body_error.empty()) {
        return std::nullopt;
    }
    // A body refused for its size keeps the client's own text, with no "broke off" prefix.
    if (answer.body_past_limit) {
        return answer.body_error;
    }
    return "the answer broke off: " + answer.body_error;
}

std::optional<std::string> transfer_error(const net::Answer& answer)
{
    if (!answer) {
        return answer.error();
    }
    return body_fault(*answer);
}

Result<json::Value> read_json_answer(const net::Response& answer)
{
    // The body fault is checked before parsing, so a truncated body is reported as its network
    // cause, not as a JSON error.
    if (auto broken = body_fault(answer)) {
        return fail(*std::move(broken));
    }
    return json::read_value(answer.body);
}

PublishOutcome judge_by_status(const net::Answer& answer, std::string_view network_prefix, std::string_view api_prefix)
{
    if (!answer) {
        return fail(std::string(network_prefix) + answer.error());
    }
    // Success is decided before the body fault, so a 2xx whose body broke off is still sent.
    if (net::is_success_status(answer->status)) {
        return k_sent;
    }
    if (auto broken = body_fault(*answer)) {
        return fail(std::string(network_prefix) + *broken);
    }
    return fail(std::string(api_prefix) + net::quote_body(answer->body));
}

net::ClientOptions client_options(SharedReservation reservation)
{
    return net::ClientOptions{
        .timeout = std::chrono::milliseconds(g_timeout_ms.load()),
        .reservation = std::move(reservation),
    };
}

ScopedPublishTimeout::ScopedPublishTimeout(std::chrono::milliseconds timeout)
    : m_previous(g_timeout_ms.exchange(timeout.count()))
{
}

ScopedPublishTimeout::~ScopedPublishTimeout() { g_timeout_ms.store(m_previous.count()); }

boost::asio::awaitable<net::Answer> send_once(const net::Request& request, SharedReservation reservation)
{
    // One client per call, built with the limit in force at this moment.
    auto client = net::HttpClient::create(client_options(std::move(reservation)));
    if (!client) {
        co_return net::never_sent(client.error());
    }
    co_return co_await client->send(request);
}

boost::asio::awaitable<PublishOutcome> publish_with_token(TokenPublisher publisher, std::string title, std::string text,
                                                          std::string api_key, std::string extra,
                                                          SharedReservation reservation)
{
    const std::string name(publisher.name);
    // The token is checked before the target id, and the id only when extra_field is non-empty.
    if (text::is_blank(api_key)) {
        co_return fail(name + " " + std::string(publisher.token_field) + " is empty");
    }
    if (!publisher.extra_field.empty() && text::is_blank(extra)) {
        co_return fail(name + " " + std::string(publisher.extra_field) + " (extra) is empty");
    }
    // The member pointer picks the publisher's host from this copy of the endpoints, e.g.
    // &Endpoints::max_api.
    const Endpoints hosts = endpoints();
    const auto request = publisher.build_request(hosts.*publisher.api_host, title, text, api_key, extra);
    const auto answer = co_await send_once(request, reservation);
    co_return publisher.judge_answer(answer);
}

}  // namespace platforms
}  // namespace vestral
