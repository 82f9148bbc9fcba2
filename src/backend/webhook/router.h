#pragma once

#include "backend/publishing/agent_state.h"
#include "backend/runtime/descriptor_budget.h"
#include "backend/webhook/http_types.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

namespace vestral {

// What every request of the agent may use: the state shared with the pull
// loop, the UI folder, the port the listener is bound to (the Host check and
// the agent's own origin name it), and where blocking file work runs.
struct AgentContext {
    SharedAgentState state;
    std::filesystem::path ui_folder;
    std::uint16_t port = 0;
    boost::asio::any_io_executor blocking;
    // Where a UI file being sent takes its descriptor (the connection table,
    // which may close an idle connection for it); the budget alone when unset.
    std::function<std::optional<DescriptorBudget::Ticket>()> file_descriptor;
};

// The checks of the header that come before everything else: the Host header
// and the cross-origin layer. A reply here answers the request before its body
// is read; a request that passes carries the layer's decision on to its reply.
std::optional<AgentReply> screen_request(AgentRequest& request, const AgentContext& context);

// The handling of a request that passed the screening: a body too large for
// the agent, the route table, the UI files and, when nothing handled it, the
// rejection rules.
boost::asio::awaitable<AgentReply> handle_request(const AgentRequest& request, const AgentContext& context);

// The one rejection answered when nothing handled a request; rejections come
// in try order, the UI-file branch last.
Rejection choose_rejection(std::span<const Rejection> rejections);

}  // namespace vestral
