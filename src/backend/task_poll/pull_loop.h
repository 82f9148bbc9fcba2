#pragma once

#include "backend/publishing/agent_state.h"

#include <boost/asio/awaitable.hpp>

namespace vestral {

// One cycle: the registration while the device is not registered, the
// reports still owed from earlier cycles, one poll of the service and the
// processing of every task it returned, one after another; then its outcome
// line (none for a cycle without accepted reports), and its end kept in the
// agent state for GET /status.
boost::asio::awaitable<void> pull_once(SharedAgentState state);

// The agent's unattended worker: a first cycle shortly after start, then one
// cycle each interval after the end of the previous one, for the life of the
// process.
boost::asio::awaitable<void> pull_task_loop(SharedAgentState state);

}  // namespace vestral
