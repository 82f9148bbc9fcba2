#pragma once

#include "backend/webhook/http_types.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <string>

namespace vestral {

// The status line and header fields of `reply`, up to the blank line that
// ends them: its Content-Length (the file's size for a UI file, none where
// the status forbids a body), and the Connection field that `keep_alive`
// needs under `version` (10 for HTTP/1.0, 11 for HTTP/1.1).
std::string reply_head(const AgentReply& reply, unsigned version, bool keep_alive);

// The replies below write to `stream`'s socket at once as far as it takes
// them; its socket must be in non-blocking mode.

// Tells a client that waits for it to send its body: "100 Continue".
boost::asio::awaitable<bool> write_continue(boost::beast::tcp_stream& stream, unsigned version,
                                            std::chrono::milliseconds write_timeout);

// Writes one reply to the connection, each piece within `write_timeout`: a
// UI file piece by piece, its pieces read on `blocking`. False when the
// connection cannot go on.
boost::asio::awaitable<bool> write_reply(boost::beast::tcp_stream& stream, const AgentReply& reply, unsigned version,
                                         bool keep_alive, std::chrono::milliseconds write_timeout,
                                         const boost::asio::any_io_executor& blocking);

}  // namespace vestral
