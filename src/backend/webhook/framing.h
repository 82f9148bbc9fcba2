#pragma once

#include "backend/webhook/http_types.h"

#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>

#include <optional>

namespace vestral {

// The screening of a request's framing, before any route sees it.

// Beast's form of "HTTP/1.1", for a reply to a request whose own version
// could not be read.
inline constexpr unsigned k_http_1_1 = 11;

// The request's method, target and header fields as the routes see them.
AgentRequest request_head(const boost::beast::http::request_header<>& head);

// The client waits for "100 Continue" before it sends the body.
bool expects_continue(const AgentRequest& request);

// The answer to a request whose header could not be read, if it gets one: a
// client that went away or timed out gets none.
std::optional<AgentReply> unreadable_request_reply(const boost::system::error_code& error);

// True when a request's Transfer-Encoding is anything but the chunked coding
// alone (`chunked`: the parser's own reading of the framing).
bool unsupported_transfer_coding(const boost::beast::http::request_header<>& head, bool chunked);

}  // namespace vestral
