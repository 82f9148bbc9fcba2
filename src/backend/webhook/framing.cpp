/*
 * Bridges Boost.Beast's request parsing to the agent's own types and replies. request_head copies
 * a parsed header into an AgentRequest, and expects_continue tests it for Expect: 100-continue.
 * unreadable_request_reply maps parser errors to a 431 or 400 reply. unsupported_transfer_coding
 * refuses any Transfer-Encoding except a single chunked coding that the parser also framed as
 * chunked.
 */
#include "backend/webhook/framing.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include <cctype>
#include <string>
#include <string_view>

namespace vestral {

namespace beast = boost::beast;
namespace http = beast::http;

AgentRequest request_head(const http::request_header<>& message)
{
    AgentRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    // Fields are copied in message order with repeats kept, so header_count can see duplicates.
    for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return request;
}

bool expects_continue(const AgentRequest& request)
{
    const auto expect = request.header("Expect");
    // Twelve is the length of "100-continue", so other values are rejected before any copy is
    // made.
    if (!expect || expect->size() != 12) {
        return false;
    }
    std::string lower(*expect);
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower == "100-continue";
}

std::optional<AgentReply> unreadable_request_reply(const boost::system::error_code& error)
{
    // Checked first: the header limit is in the parser's category too and would otherwise end as a
    // plain 400.
    if (error == http::error::header_limit) {
        return text_reply(431, "Request header fields too large");
    }
    // Errors from another category, such as socket errors, and those of a peer that closed or
    // stopped mid-message, get no reply.
    if (error.category() != http::make_error_code(http::error::bad_target).category() ||
        error == http::error::end_of_stream || error == http::error::partial_message ||
        error == http::error::short_read) {
        return std::nullopt;
    }
    const char* reason = "Malformed request";
    if (error == http::error::bad_method || error == http::error::bad_target || error == http::error::bad_version) {
        reason = "Malformed request line";
    } else if (error == http::error::bad_field || error == http::error::bad_value ||
               error == http::error::bad_obs_fold || error == http::error::bad_line_ending) {
        reason = "Malformed header field";
    } else if (error == http::error::bad_content_length || error == http::error::multiple_content_length) {
        reason = "Malformed Content-Length";
    } else if (error == http::error::bad_transfer_encoding) {
        reason = "Unsupported Transfer-Encoding";
    }
    // Any other parser error falls back to the generic reason.
    return text_reply(400, reason);
}

// The agent decodes no other coding, and the parser reads a request
// whose codings do not end in chunked as one without a body, so its body would
// be taken for the next request on the connection. The parser's own framing
// must agree too, so that no list it reads otherwise slips through.
bool unsupported_transfer_coding(const http::request_header<>& head, bool chunked)
{
    const auto fields = head.equal_range(http::field::transfer_encoding);
    if (fields.first == fields.second) {
        return false;
    }
    std::size_t codings = 0;
    bool all_chunked = true;
    for (auto field = fields.first; field != fields.second; ++field) {
        std::string_view list = field->value();
        while (!list.empty()) {
            const auto comma = list.find(',');
            std::string_view coding = list.substr(0, comma);
            // Each field value is split at commas, and blank entries, such as the gap in "chunked,
            // ,", are skipped.
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
                coding.remove_prefix(1);
            }
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
                coding.remove_suffix(1);
            }
            if (coding.empty()) {
                continue;
            }
            ++codings;
            all_chunked = all_chunked && beast::iequals(coding, "chunked");
        }
    }
    // Only one coding in all, chunked in any case, with the parser also reading the body as
    // chunked, is supported: "gzip, chunked", two "chunked" fields, or a field with no codings at
    // all are refused.
    return !(codings == 1 && all_chunked && chunked);
}

}  // namespace vestral
