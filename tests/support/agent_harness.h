#pragma once

#include "backend/publishing/agent_state.h"
#include "backend/runtime/runtime.h"
#include "backend/webhook/local_agent.h"
#include "support/agent_client.h"
#include "support/temp_home.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vestral::test_support {

// A fresh HOME (and so a fresh data directory and action log) for one test;
// the previous environment comes back and the folder goes at the end.
class TempHome : public vestral::test::TempHome {
public:
    // The whole action log written so far; empty when there is none.
    std::string log_text() const;
};

// Collects the console lines printed while it lives.
class ConsoleCapture {
public:
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::vector<std::string> lines() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

struct HarnessOptions {
    // Default: a folder that does not exist, so every UI request is not found.
    std::optional<std::filesystem::path> ui_folder;
    BackgroundTasks background = BackgroundTasks::Skip;
    std::optional<ConnectionLimits> limits{};  // default: the agent's own
};

// The local agent on a runtime of its own, listening on a port the system
// chose; ready when constructed, stopped when destroyed.
class AgentHarness {
public:
    explicit AgentHarness(HarnessOptions options = {});
    ~AgentHarness();
    AgentHarness(const AgentHarness&) = delete;
    AgentHarness& operator=(const AgentHarness&) = delete;

    std::uint16_t port() const { return m_port; }
    const SharedAgentState& state() const { return m_state; }

    HttpReply request(std::string method, std::string target, Headers headers = {}, std::string body = {},
                      AddHost add_host = AddHost::Yes) const;
    HttpReply get(std::string target, Headers headers = {}) const;
    HttpReply post(std::string target, std::string body, Headers headers = {}) const;

private:
    Runtime m_runtime;
    SharedAgentState m_state;
    std::uint16_t m_port = 0;
};

}  // namespace vestral::test_support
