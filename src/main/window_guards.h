#pragma once

#include "backend/publishing/agent_state.h"
#include "main/port_holder.h"
#include "shell/builder.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vestral {

// What the window says in place of the page when the agent could not start:
// who holds its port and what to do, or the agent's own error.
shell::Notice agent_failure_notice(std::uint16_t port, const PortUse& use, const std::string& error);

// The question put before the window closes while posts are being sent;
// none when nothing is.
std::optional<shell::CloseQuestion> close_question(const std::vector<LastPublish>& sending);

// The action-log lines for posts whose sending the user cut short by closing
// the window, one per post.
std::vector<std::string> closed_while_sending_lines(const std::vector<LastPublish>& sending);

}  // namespace vestral
