/*
 * Runs the local agent under test on a Runtime owned by AgentHarness. The constructor blocks until
 * the agent reports the port it bound; request, get and post then send one request each to that
 * port through http_request. TempHome::log_text reads the action log. ConsoleCapture redirects the
 * console sink into a list guarded by a mutex while it lives.
 */
#include "support/agent_harness.h"

#include "backend/base/console.h"
#include "backend/base/output_writer.h"
#include "backend/runtime/panic_hook.h"

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>

namespace vestral::test_support {

std::string TempHome::log_text() const
{
    // Flushes first so that buffered output reaches the file before it is read.
    flush_output();
    // A missing file reads as empty text, since nothing comes out of an unopened stream.
    std::ifstream file(path() / ".local/share/vestral/logs.txt", std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

ConsoleCapture::ConsoleCapture()
{
    // The sink may be called from agent threads, hence the lock on each append.
    set_console_sink([this](std::string_view line) {
        std::lock_guard lock(m_mutex);
        m_lines.emplace_back(line);
    });
}

ConsoleCapture::~ConsoleCapture()
{
    // Detaches the sink; a sink left installed would still capture a destroyed this.
    set_console_sink({});
}

std::vector<std::string> ConsoleCapture::lines() const
{
    std::lock_guard lock(m_mutex);
    // Returns a copy taken under the lock, so callers never see a vector being appended to.
    return m_lines;
}

AgentHarness::AgentHarness(HarnessOptions options) : m_state(std::make_shared<AgentState>())
{
    // Shared, because both callbacks may still run after the constructor has returned.
    auto listening = std::make_shared<std::promise<std::uint16_t>>();
    auto bound = listening->get_future();
    LocalAgentOptions agent;
    // Port 0 lets the system choose a free port, reported through on_listening.
    agent.port = 0;
    agent.ui_folder = options.ui_folder.value_or("/nonexistent/vestral-test-ui");
    agent.state = m_state;
    agent.background = options.background;
    agent.limits = options.limits;
    agent.on_listening = [listening](std::uint16_t port) { listening->set_value(port); };
    boost::asio::co_spawn(m_runtime.executor(), run_local_agent(std::move(agent)),
                          [listening, report = log_task_panic("test agent")](std::exception_ptr failure) {
                              if (failure) {
                                  report(failure);
                                  try {
                                      listening->set_exception(failure);
                                  } catch (const std::future_error&) {
                                      // Already listening: the failure came later.
                                  }
                              }
                          });
    // If the agent failed before listening, get() rethrows that failure instead of returning a
    // port.
    if (bound.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        throw std::runtime_error("the agent did not start listening");
    }
    m_port = bound.get();
}

AgentHarness::~AgentHarness()
{
    // Runs before any member is destroyed, so the agent stops while m_state still exists.
    m_runtime.stop();
    m_runtime.join();
}

HttpReply AgentHarness::request(std::string method, std::string target, Headers headers, std::string body,
                                AddHost add_host) const
{
    return http_request(m_port, std::move(method), std::move(target), std::move(headers), std::move(body),
                        add_host);
}

HttpReply AgentHarness::get(std::string target, Headers headers) const
{
    return request("GET", std::move(target), std::move(headers));
}

HttpReply AgentHarness::post(std::string target, std::string body, Headers headers) const
{
    // The body goes in request's fourth parameter, after headers.
    return request("POST", std::move(target), std::move(headers), std::move(body));
}

}  // namespace vestral::test_support
