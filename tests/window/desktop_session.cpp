/*
 * Runs the processes that window tests depend on. A ChildProcess forks a program in its own
 * process group, appends its output to a log and ends the whole group on destruction. Xvfb builds
 * on it and reads its display number back through an inherited pipe. WebDriverSession also builds
 * on it: it finds the driver's port in /proc, waits for /status, opens a session on the given
 * program binary and sends WebDriver commands as HTTP requests with JSON bodies. Free helpers scan
 * /proc for listening ports and child processes.
 */
#include "window/desktop_session.h"

#include "support/agent_client.h"
#include "support/environment.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vestral::window_test {

// Returns true as soon as ask does. ask is always tried at least once, even with a zero limit, and
// the limit is checked only after a no, so a slow ask can overrun it.
bool eventually(const std::function<bool()>& ask, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ask()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}
namespace {

using namespace std::chrono_literals;

// Starts from the whole current environment, then sets or erases each change. It flattens the
// result to NAME=value texts for execve, sorted by name because the map is ordered.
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

// args and envp point into argv and texts, which stay alive in the child until execve. Building
// them before fork keeps the child to plain system calls.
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

    // O_CLOEXEC keeps this descriptor itself out of the program. Only the dup2 copies reach it,
    // because dup2 does not carry that flag. O_APPEND keeps whatever the log already holds.
    const int out = ::open(m_output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0) {
        throw std::runtime_error("cannot open " + m_output.string());
    }
    m_pid = ::fork();
    // In the child, leading a new process group lets the destructor signal the program and
    // everything it starts through -pid. keep_fd has its close-on-exec flag cleared, so that one
    // descriptor survives execve. execve does no PATH search, so argv[0] must be a full path, and
    // 127 is the exit status if it fails.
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
    // The parent closes its log descriptor before checking fork, so a failed fork does not leak
    // it.
    if (m_pid < 0) {
        throw std::runtime_error("fork failed");
    }
}

// Stops only a started process that has not been reaped: SIGTERM to its group, up to 5 s to exit,
// then SIGKILL and another 5 s.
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

// Polls waitpid without blocking every 20 ms. An exit code is kept as is and a signal as 128 plus
// its number, so SIGTERM gives 143. Once reaped the status is cached, because a pid cannot be
// waited for twice, and a zero limit makes a single check.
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

// Reads the whole log written so far, also while the process still runs.
std::string ChildProcess::output() const
{
    std::ifstream file(m_output);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Xvfb writes its display number and a line feed to the descriptor named after -displayfd. The
// write end is kept open across exec through keep_fd, then closed here, so if Xvfb dies without
// writing, read sees end of file instead of blocking. For example, "7\n" yields ":7".
Xvfb::Xvfb(const std::filesystem::path& folder)
{
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    m_process.emplace(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", std::to_string(pipe_fds[1]), "-screen",
                                               "0", "1280x1024x24", "-br", "-nolisten", "tcp", "-noreset"},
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

// Combines the test process's pid with a per-process counter, so parallel test processes and
// successive tests in one process get distinct identifiers. For example, pid 4321's second call
// ends in "_4321_2".
std::string unique_application_id()
{
    static int count = 0;
    return "ru.tarvik.vestral.test_" + std::to_string(::getpid()) + "_" + std::to_string(++count);
}

// Gathers the inode numbers of the process's sockets from its fd links, which read like
// "socket:[12345]"; the slice drops the 8-character head and the closing bracket. A process that
// is gone gives an empty set, because the error_code overloads report failures instead of
// throwing.
std::set<std::uint16_t> listening_ports(pid_t pid)
{
    std::set<std::string> sockets;
    std::error_code error;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.starts_with("socket:[") && target.ends_with("]")) {
            sockets.insert(target.substr(8, target.size() - 9));
        }
    }
    // Columns: sl, local address (hex IPv4:port), remote address, state, ...,
    // and the socket's inode tenth. State 0A is LISTEN.
    std::set<std::uint16_t> ports;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // Skips the header line of the table.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state == "0A" && sockets.contains(inode) && local.starts_with("0100007F:")) {
            // The port is the hex after the colon, so "0100007F:1F90" gives 8080. Only the IPv4
            // table is read.
            ports.insert(static_cast<std::uint16_t>(std::stoul(local.substr(9), nullptr, 16)));
        }
    }
    return ports;
}

// Scans every numeric /proc entry for a process whose parent is parent and whose exe link equals
// binary, so binary must be a resolved path. The first match wins.
std::optional<pid_t> child_running(pid_t parent, const std::filesystem::path& binary)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // The parent's pid is the fourth field of stat, after "(command)".
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The command name may hold spaces and parentheses, so the fields are read after the last
        // ')': the state, then the parent pid.
        const auto close = text.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(text.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        fields >> state >> ppid;
        if (ppid == parent && std::filesystem::read_symlink(entry.path() / "exe", error) == binary) {
            return static_cast<pid_t>(std::stol(name));
        }
    }
    return std::nullopt;
}

// m_binary is made canonical so it can match /proc exe links. Both waits below share one 15 s
// deadline. The first waits for a listening port and ends early with the driver's log if the
// driver exits. The second waits for /status to answer 200 and counts connection errors as not
// yet.
WebDriverSession::WebDriverSession(const std::string& binary, const EnvironmentChanges& environment,
                                   const std::filesystem::path& folder)
    : m_binary(std::filesystem::canonical(binary))
{
    // The driver takes a port the system picks, and the test reads it back
    // from the driver's own listening socket: no other server can answer in
    // its place, and no freed port can be taken in between.
    m_driver.emplace(std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--port=0", "--host=127.0.0.1"}, environment,
                     folder / "program.log");
    // The test's own listening sockets (its mock servers) are inherited by
    // the driver; the driver's port is the one only the driver holds.
    const auto own_port = [this]() -> std::optional<std::uint16_t> {
        const std::set<std::uint16_t> inherited = listening_ports(::getpid());
        for (const std::uint16_t port : listening_ports(m_driver->pid())) {
            if (!inherited.contains(port)) {
                return port;
            }
        }
        return std::nullopt;
    };
    const auto until = std::chrono::steady_clock::now() + 15s;
    std::optional<std::uint16_t> port;
    while (!(port = own_port())) {
        if (m_driver->wait_exit(0ms) || std::chrono::steady_clock::now() >= until) {
            throw std::runtime_error("the WebDriver server did not start listening: " + m_driver->output());
        }
        std::this_thread::sleep_for(20ms);
    }
    m_port = *port;
    for (;;) {
        try {
            if (test_support::http_request(m_port, "GET", "/status").status == 200) {
                break;
            }
        } catch (const std::exception&) {
        }
        if (std::chrono::steady_clock::now() >= until) {
            throw std::runtime_error("the WebDriver server on port " + std::to_string(m_port) + " did not answer");
        }
        std::this_thread::sleep_for(50ms);
    }
    const Json capabilities = {
        {"capabilities",
         {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", Json::array()}}}}}}}};
    // m_session is still empty, so "/session" goes out unprefixed, and the reply's value carries
    // the new id.
    const Json created = command("POST", "/session", capabilities);
    m_session = created.at("sessionId").get<std::string>();
}

// Only direct children of the driver are considered, matched against the canonical binary. Nothing
// is found before the session starts the program or after it exits.
std::optional<pid_t> WebDriverSession::program_pid() const
{
    return child_running(m_driver->pid(), m_binary);
}

// Deleting the session asks the driver to close the program. Errors are swallowed because a
// destructor must not throw. The driver process itself is ended afterwards by m_driver's
// ChildProcess destructor.
WebDriverSession::~WebDriverSession()
{
    if (!m_session.empty()) {
        try {
            command("DELETE", "/session/" + m_session);
        } catch (const std::exception&) {
        }
    }
}

// Paths under /session, and any path sent before a session exists, go out as given; others are
// placed under the session, so "/element" with session "abc" becomes "/session/abc/element". A
// null body sends no content. A reply that is not 200, or not an object with "value", throws with
// its status and body; parse is told not to throw, so unparseable JSON counts as not an object.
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

// Sleeps 50 ms between tries and checks the deadline only after a failed try, so the script always
// runs at least once.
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
    // The reply's reference is the element id used in the element paths of click and type; a reply
    // without that key throws.
    return command("POST", "/element", {{"using", "css selector"}, {"value", selector}}).at(reference);
}

void WebDriverSession::click(const std::string& selector) const
{
    // An empty object still counts as a body, so the POST carries {} instead of nothing.
    command("POST", "/element/" + element(selector) + "/click", Json::object());
}

void WebDriverSession::type(const std::string& selector, const std::string& text) const
{
    command("POST", "/element/" + element(selector) + "/value", {{"text", text}});
}

}  // namespace vestral::window_test
