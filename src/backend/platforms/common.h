#pragma once

#include "backend/base/result.h"
#include "backend/config.h"
#include "backend/json/writer.h"
#include "backend/net/http_client.h"
#include "backend/platforms/mod.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vestral {

// The text itself when it fits in max_bytes of UTF-8; otherwise its longest
// prefix of at most max_bytes that ends on a character boundary, then suffix.
std::string cut_text(std::string_view text, std::size_t max_bytes, std::string_view suffix);

// "&", then "<", then ">": the ampersands that the later replacements bring in
// must not be escaped again. Quotes stay as they are.
std::string escape_html_text(std::string_view text);

// The member "description" of a parsed reply, or none when the reply is not
// an object or has no such member.
std::optional<json::Value> json_reply_description(const json::Value& reply);

namespace platforms {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// A compact JSON body (members in name order) with the JSON content type.
net::Request json_post(std::string url, const json::Value& body,
                       std::vector<net::Header> headers = {});

// A form body, fields in the given order, with the form content type.
net::Request form_post(std::string url, const FormFields& fields);

// The member `name` of an object, or null when the value is no object or lacks it.
const json::Value* member(const json::Value& value, std::string_view name);

// The string value of member `name`, when it is a JSON string.
std::optional<std::string> string_member(const json::Value& value, std::string_view name);

// The client's description of an answer whose body could not be read whole:
// "the answer broke off: " and why (the connection broke, the time ran out),
// or why the body was refused (past the size limit); none for a whole body.
std::optional<std::string> body_fault(const net::Response& answer);

// The client's description of a transfer that failed: no answer came, or
// the body of the answer could not be read whole (body_fault). Whoever reads
// the body reports this first, as the network error it is, never the empty
// body's fault as JSON.
std::optional<std::string> transfer_error(const net::Answer& answer);

// The answer body as JSON, whatever the status: the body fault when it could
// not be read whole, else the reader's description when it is no JSON.
Result<json::Value> read_json_answer(const net::Response& answer);

// For the platforms that judge an answer by its status alone: network_prefix
// + the client's description when no answer came (a header block that never
// ended is none); success for 2xx, whose body is not needed, so one that
// broke off after the header does not matter; network_prefix + the body
// fault when a refusal's body could not be read; and api_prefix + the
// answer body (quoted short) for any other status.
PublishOutcome judge_by_status(const net::Answer& answer, std::string_view network_prefix, std::string_view api_prefix);

// The options of every publisher's HTTPS client, which draws on the
// publication's reservation.
net::ClientOptions client_options(SharedReservation reservation);

// Replaces the publishers' request time limit while it lives (tests only,
// so a hung peer can be shown to end in the network error quickly).
class ScopedPublishTimeout {
public:
    explicit ScopedPublishTimeout(std::chrono::milliseconds timeout);
    ~ScopedPublishTimeout();
    ScopedPublishTimeout(const ScopedPublishTimeout&) = delete;
    ScopedPublishTimeout& operator=(const ScopedPublishTimeout&) = delete;

private:
    std::chrono::milliseconds m_previous;
};

// Builds a fresh client for one publication and sends one request with it.
// A client that cannot be built is a failure before any answer.
boost::asio::awaitable<net::Answer> send_once(const net::Request& request, SharedReservation reservation);

// What sets apart a publisher that sends one request with a token and a
// target id and judges the one answer; publish_with_token does the rest. A
// few views and pointers, passed by value.
struct TokenPublisher {
    std::string_view name;         // opens the texts of a missing credential
    std::string_view token_field;  // as the token is called there
    std::string_view extra_field;  // as the target id is called there; empty: it may be left empty
    std::string Endpoints::*api_host;
    net::Request (*build_request)(std::string_view api_host, std::string_view title, std::string_view text,
                                  std::string_view token, std::string_view extra);
    PublishOutcome (*judge_answer)(const net::Answer& answer);
};

// "<name> <token_field> is empty" for a blank token, then
// "<name> <extra_field> (extra) is empty" for a blank target id, both before
// any request; otherwise the judged answer to the publisher's request.
boost::asio::awaitable<PublishOutcome> publish_with_token(TokenPublisher publisher, std::string title, std::string text,
                                                          std::string api_key, std::string extra,
                                                          SharedReservation reservation);

}  // namespace platforms
}  // namespace vestral
