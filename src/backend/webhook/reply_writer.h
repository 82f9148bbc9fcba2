#pragma once

#include "backend/webhook/http_types.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>

namespace vestral {

// Writes one reply to the connection, each piece within `write_timeout`: a
// UI file piece by piece, its pieces read on `blocking`. False when the
// connection cannot go on.
boost::asio::awaitable<bool> write_reply(boost::beast::tcp_stream& stream, const AgentReply& reply, unsigned version,
                                         bool keep_alive, std::chrono::milliseconds write_timeout,
                                         const boost::asio::any_io_executor& blocking);

}  // namespace vestral
