#pragma once

#include "backend/base/result.h"
#include "backend/publishing/agent_state.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>

namespace vestral {

// One poll of the service and the processing of every task it returned, one
// after another. Gives the number of tasks whose report the service accepted,
// or the reason the poll itself failed.
boost::asio::awaitable<Result<std::size_t>> run_pull_cycle(SharedAgentState state);

// One cycle followed by its outcome line (none for a cycle without completed
// tasks).
boost::asio::awaitable<void> pull_once(SharedAgentState state);

// The agent's unattended worker: a first cycle shortly after start, then one
// cycle each interval after the end of the previous one, for the life of the
// process.
boost::asio::awaitable<void> pull_task_loop(SharedAgentState state);

}  // namespace vestral
