#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vestral::window_test {

using Json = nlohmann::json;

// Asks every 100 ms until the answer is yes or the limit has passed; the last
// answer.
bool eventually(const std::function<bool()>& ask, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The test process's environment with some variables changed (a value) or
// removed (none).
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// A program started with its standard output and error going to one file;
// killed when destroyed if still running.
class ChildProcess {
public:
    ChildProcess(std::vector<std::string> argv, const EnvironmentChanges& changes, std::filesystem::path output,
                 std::optional<int> keep_fd = std::nullopt);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The exit status once the process has ended within the limit.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    std::string output() const;
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
    std::filesystem::path m_output;
};

// An X server of its own, with a black root: where a window has drawn
// nothing yet, no light pattern shows. The display number comes back
// through -displayfd, so parallel runs never pick the same one.
class Xvfb {
public:
    explicit Xvfb(const std::filesystem::path& folder);
    const std::string& display() const { return m_display; }

private:
    std::optional<ChildProcess> m_process;
    std::string m_display;
};

// An application identifier no other program of this test run uses, so
// that the single-instance rule never joins the programs of two tests.
std::string unique_application_id();

// The ports on which the process listens on 127.0.0.1, read from its own
// sockets.
std::set<std::uint16_t> listening_ports(pid_t pid);

// WebKitGTK's WebDriver server and one session on the desktop program, which
// the driver starts with its own environment.
class WebDriverSession {
public:
    WebDriverSession(const std::string& binary, const EnvironmentChanges& environment,
                     const std::filesystem::path& folder);
    ~WebDriverSession();
    WebDriverSession(const WebDriverSession&) = delete;
    WebDriverSession& operator=(const WebDriverSession&) = delete;

    // The desktop program the driver started, while it runs.
    std::optional<pid_t> program_pid() const;

    // One WebDriver command; returns the reply's "value" or throws with the reply.
    Json command(const std::string& method, const std::string& path, const Json& body = nullptr) const;
    // Runs a script in the page; `arguments[0]` is the callback for the result.
    Json run_async(const std::string& script) const;
    Json run(const std::string& script, const Json& args = Json::array()) const;
    // Runs the script until it returns true; false once the limit has passed.
    // A script that fails (the page is being replaced) counts as not yet.
    bool wait_until(const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
    // A click on, and typing into, the first element the CSS selector finds,
    // through the driver's input events, as a user would.
    void click(const std::string& selector) const;
    void type(const std::string& selector, const std::string& text) const;

private:
    std::string element(const std::string& selector) const;

    std::filesystem::path m_binary;
    std::uint16_t m_port = 0;
    std::optional<ChildProcess> m_driver;
    std::string m_session;
};

}  // namespace vestral::window_test
