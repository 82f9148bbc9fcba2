#include "window/desktop_session.h"

#include "support/agent_client.h"
#include "support/environment.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vestral::window_test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> environment_with(const EnvironmentChanges& changes)
{
    std::map<std::string, std::string> environment = test_support::current_environment();
    for (const auto& [name, value] : changes) {
        if (value) {
            environment[name] = *value;
        } else {
            environment.erase(name);
        }
    }
    std::vector<std::string> texts;
    for (const auto& [name, value] : environment) {
        texts.push_back(name + "=" + value);
    }
    return texts;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, const EnvironmentChanges& changes,
                           std::filesystem::path output, std::optional<int> keep_fd)
    : m_output(std::move(output))
{
    std::vector<std::string> texts = environment_with(changes);
    std::vector<char*> envp;
    for (auto& text : texts) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);

    const int out = ::open(m_output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0) {
        throw std::runtime_error("cannot open " + m_output.string());
    }
    m_pid = ::fork();
    if (m_pid == 0) {
        ::setpgid(0, 0);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        if (keep_fd) {
            ::fcntl(*keep_fd, F_SETFD, 0);
        }
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    if (m_pid < 0) {
        throw std::runtime_error("fork failed");
    }
}

ChildProcess::~ChildProcess()
{
    if (m_pid > 0 && !m_status) {
        ::kill(-m_pid, SIGTERM);
        if (!wait_exit(5s)) {
            ::kill(-m_pid, SIGKILL);
            wait_exit(5s);
        }
    }
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!m_status) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= until) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    return m_status;
}

std::string ChildProcess::output() const
{
    std::ifstream file(m_output);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

Xvfb::Xvfb(const std::filesystem::path& folder)
{
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    m_process.emplace(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", std::to_string(pipe_fds[1]), "-screen",
                                               "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                      EnvironmentChanges{}, folder / "xvfb.log", pipe_fds[1]);
    ::close(pipe_fds[1]);
    std::string number;
    char c = 0;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') {
        number += c;
    }
    ::close(pipe_fds[0]);
    if (number.empty()) {
        throw std::runtime_error("Xvfb gave no display: " + m_process->output());
    }
    m_display = ":" + number;
}

std::uint16_t free_port()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
}

WebDriverSession::WebDriverSession(const std::string& binary, const EnvironmentChanges& environment,
                                   const std::filesystem::path& folder)
    : m_port(free_port())
{
    m_driver.emplace(std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(m_port),
                                              "--host=127.0.0.1"},
                     environment, folder / "program.log");
    const auto until = std::chrono::steady_clock::now() + 15s;
    for (;;) {
        try {
            if (test_support::http_request(m_port, "GET", "/status").status == 200) {
                break;
            }
        } catch (const std::exception&) {
        }
        if (std::chrono::steady_clock::now() >= until) {
            throw std::runtime_error("the WebDriver server did not start");
        }
        std::this_thread::sleep_for(50ms);
    }
    const Json capabilities = {
        {"capabilities",
         {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", Json::array()}}}}}}}};
    const Json created = command("POST", "/session", capabilities);
    m_session = created.at("sessionId").get<std::string>();
}

WebDriverSession::~WebDriverSession()
{
    if (!m_session.empty()) {
        try {
            command("DELETE", "/session/" + m_session);
        } catch (const std::exception&) {
        }
    }
}

Json WebDriverSession::command(const std::string& method, const std::string& path, const Json& body) const
{
    const std::string target = path.starts_with("/session/") || path == "/session" || m_session.empty()
                                   ? path
                                   : "/session/" + m_session + path;
    test_support::Headers headers;
    std::string text;
    if (!body.is_null()) {
        headers.emplace_back("Content-Type", "application/json; charset=utf-8");
        text = body.dump();
    }
    const auto reply = test_support::http_request(m_port, method, target, headers, text);
    const Json parsed = Json::parse(reply.body, nullptr, false);
    if (reply.status != 200 || !parsed.is_object() || !parsed.contains("value")) {
        throw std::runtime_error(method + " " + target + " -> " + std::to_string(reply.status) + " " + reply.body);
    }
    return parsed["value"];
}

Json WebDriverSession::run_async(const std::string& script) const
{
    return command("POST", "/execute/async", {{"script", script}, {"args", Json::array()}});
}

Json WebDriverSession::run(const std::string& script, const Json& args) const
{
    return command("POST", "/execute/sync", {{"script", script}, {"args", args}});
}

bool WebDriverSession::wait_until(const std::string& script, std::chrono::milliseconds limit) const
{
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        try {
            if (run(script) == true) {
                return true;
            }
        } catch (const std::exception&) {
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
}

std::string WebDriverSession::element(const std::string& selector) const
{
    // The key under which WebDriver names an element reference.
    static const std::string reference = "element-6066-11e4-a52e-4f735466cecf";
    return command("POST", "/element", {{"using", "css selector"}, {"value", selector}}).at(reference);
}

void WebDriverSession::click(const std::string& selector) const
{
    command("POST", "/element/" + element(selector) + "/click", Json::object());
}

void WebDriverSession::type(const std::string& selector, const std::string& text) const
{
    command("POST", "/element/" + element(selector) + "/value", {{"text", text}});
}

}  // namespace vestral::window_test
