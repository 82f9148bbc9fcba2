#pragma once

#include "backend/webhook/connection_table.h"
#include "backend/webhook/server.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace vestral {

// What every connection of one listener is served with.
struct Service {
    AgentContext context;
    RequestHandler handler;
    ConnectionLimits limits;
};

// Serves one accepted connection's requests until it ends. The task owns its
// stream, its buffer and its lease; an exception that ends it (from a route,
// say) ends them too, and the spawn's handler logs it.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const Service> service, ConnectionLease admitted);

}  // namespace vestral
