#pragma once

#include "backend/webhook/http_types.h"

#include <cstdint>
#include <optional>

namespace vestral {

// The one origin granted cross-origin access: the desktop window's page.
inline constexpr const char* k_shell_origin = "shell://localhost";

// True when the request names the agent itself in its Host header: the
// loopback address or "localhost", with the agent's port or without one.
// Anything else (or no Host at all) is a page that reached the agent through
// a foreign name that resolves to 127.0.0.1, and is refused.
bool host_allowed(const AgentRequest& request, std::uint16_t port);

struct CrossOriginDecision {
    // Set when the layer answers the request itself (a preflight or a 403).
    std::optional<AgentReply> answer;
    // The request passed as a cross-origin request: its reply needs
    // Access-Control-Allow-Origin.
    bool cross_origin = false;
};

CrossOriginDecision check_cross_origin(const AgentRequest& request, std::uint16_t port);

// Adds Access-Control-Allow-Origin for the granted origin.
void allow_cross_origin(AgentReply& reply);

}  // namespace vestral
