#pragma once

#include "backend/webhook/router.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>

namespace vestral {

// Binds 127.0.0.1:port (0: a port the system chooses) and serves HTTP/1.1
// with keep-alive until the runtime stops, one task per connection. A bind
// failure throws std::runtime_error "error binding to 127.0.0.1:{port}: error
// creating server listener: {system text}". on_listening learns the bound port
// once connections are accepted; the context's port is set to it.
boost::asio::awaitable<void> serve_http(AgentContext context, std::uint16_t port,
                                        std::function<void(std::uint16_t)> on_listening);

}  // namespace vestral
