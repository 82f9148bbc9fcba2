#pragma once

#include "backend/base/config.h"
#include "backend/publishing/agent_state.h"
#include "backend/webhook/server.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace vestral {

enum class BackgroundTasks { Start, Skip };

// What a test may change about the agent; production uses the defaults.
struct LocalAgentOptions {
    std::uint16_t port = k_agent_port;  // 0: a port the system chooses
    std::function<void(std::uint16_t)> on_listening;  // learns the bound port
    std::optional<std::filesystem::path> ui_folder;   // instead of the candidates
    SharedAgentState state;                           // instead of a fresh one
    BackgroundTasks background = BackgroundTasks::Start;
    boost::asio::any_io_executor blocking;  // default: the process-wide blocking pool
    std::optional<ConnectionLimits> limits;  // default: default_connection_limits()
};

// The UI folder candidates in the order they are tried: "../src/frontend",
// "src/frontend", then the staged UI files of the build the program comes from.
std::vector<std::filesystem::path> ui_folder_candidates();

// The folder the agent serves for a chosen UI folder: the build's staged copy
// when the choice is the source folder it was staged from (the source folder
// lacks JSZip, which only the staged copy holds), else the choice itself.
std::filesystem::path staged_ui_folder(const std::filesystem::path& folder);

// The local agent: creates its state, chooses the UI folder, prints the start
// banner, starts the device registration and the pull loop (and a line of its
// own when the secret store cannot be reached), then serves HTTP
// on 127.0.0.1:9980 until the runtime stops. Throws when the port cannot be
// bound; the spawner's completion handler reports that.
boost::asio::awaitable<void> run_local_agent();
boost::asio::awaitable<void> run_local_agent(LocalAgentOptions options);

}  // namespace vestral
