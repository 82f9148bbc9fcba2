#pragma once

#include "backend/runtime/descriptor_budget.h"
#include "backend/webhook/router.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace vestral {

// How long a connection may keep the agent waiting, and how many may be open
// at once. Production uses default_connection_limits(); tests shorten them.
struct ConnectionLimits {
    // From a request's first byte to the end of its header.
    std::chrono::milliseconds header_timeout;
    // For the whole body of one request.
    std::chrono::milliseconds body_timeout;
    // For a fresh or kept-alive connection to begin its next request.
    std::chrono::milliseconds idle_timeout;
    // For each piece of a reply the client must take in.
    std::chrono::milliseconds write_timeout;
    // Open connections at most. Past it a new connection closes the one that
    // has waited longest for its next request, or is refused when every open
    // connection is inside a request.
    std::size_t max_connections;
    // Where each open connection takes its descriptor, shared with the
    // outgoing transfers and the UI files; none: the cap alone counts.
    DescriptorBudget* budget = nullptr;
};

// The connection cap for a process that may open `file_limit` descriptors:
// the descriptor budget (the limit less a reserve for the store, libcurl, the
// logs and, in the desktop program, the window), at most 4,096.
std::size_t connection_cap(std::uint64_t file_limit);

// The time limits above as the agent runs with them, and the cap for the
// process's current descriptor limit (RLIMIT_NOFILE).
ConnectionLimits default_connection_limits();

// How a request that passed the screening is answered: handle_request, or
// in tests a stand-in.
using RequestHandler =
    std::function<boost::asio::awaitable<AgentReply>(const AgentRequest& request, const AgentContext& context)>;

// Binds 127.0.0.1:port (0: a port the system chooses) and serves HTTP/1.1
// with keep-alive until the runtime stops, one task per connection. A bind
// failure throws std::runtime_error "error binding to 127.0.0.1:{port}: error
// creating server listener: {system text}". on_listening learns the bound port
// once connections are accepted; the context's port is set to it. A request
// that cannot be read is answered 400, or 431 when its header is too large,
// and its connection closed. The console gets one line when a connection
// first finds the cap reached, and another only after the open connections
// had fallen to half of it. An exception that escapes the handling of a
// request closes that connection, frees its place and is logged as a PANIC
// line; the other connections and the listener go on.
boost::asio::awaitable<void> serve_http(AgentContext context, std::uint16_t port,
                                        std::function<void(std::uint16_t)> on_listening,
                                        ConnectionLimits limits = default_connection_limits(),
                                        RequestHandler handler = handle_request);

}  // namespace vestral
