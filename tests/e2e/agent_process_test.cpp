// vestral-agent as a process: its banner, a key saved and read back through
// the real Secret Service, a publication to a custom website endpoint, a pull
// task processed and reported, a clean stop on SIGTERM, the exit when its
// port is taken, and /health answering while a large poll answer is read.
// The service and the website are one local HTTPS mock.

#include "backend/json/reader.h"
#include "support/agent_client.h"
#include "support/environment.h"
#include "support/mock_server.h"
#include "support/test_ca.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace vestral {
namespace {

using namespace std::chrono_literals;
using test_support::HttpReply;
using test_support::MockReply;
using test_support::MockServer;
using test_support::RecordedRequest;

constexpr std::uint16_t k_port = 9980;

// The agent program with its standard output collected line by line.
struct ProcessOptions {
    // The agent program; default: the one of this build.
    std::string binary = VESTRAL_AGENT_BINARY;
    // Soft and hard limit on open files, when set.
    std::optional<rlim_t> file_limit;
    // Where standard error goes, when set; else to the test's own.
    std::optional<std::filesystem::path> error_file;
    // Standard output starts as a full pipe, read only from start_reading() on.
    bool output_full = false;
    // Variables taken out of the environment.
    std::vector<std::string> unset;
};

class AgentProcess {
public:
    explicit AgentProcess(const std::map<std::string, std::string>& overrides, ProcessOptions options = {})
    {
        std::map<std::string, std::string> environment = test_support::current_environment();
        for (const auto& [name, value] : overrides) {
            environment[name] = value;
        }
        for (const auto& name : options.unset) {
            environment.erase(name);
        }
        std::vector<std::string> texts;
        for (const auto& [name, value] : environment) {
            texts.push_back(name + "=" + value);
        }
        std::vector<char*> envp;
        for (auto& text : texts) {
            envp.push_back(text.data());
        }
        envp.push_back(nullptr);

        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        if (options.output_full) {
            test_support::fill_pipe(out[1]);
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            if (options.error_file) {
                const int err = ::open(options.error_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                ::dup2(err, STDERR_FILENO);
            }
            if (options.file_limit) {
                const rlimit files{.rlim_cur = *options.file_limit, .rlim_max = *options.file_limit};
                ::setrlimit(RLIMIT_NOFILE, &files);
            }
            char* argv[] = {options.binary.data(), nullptr};
            ::execve(options.binary.c_str(), argv, envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        m_output = out[0];
        if (!options.output_full) {
            start_reading();
        }
    }

    void start_reading()
    {
        m_reader = std::thread([this, fd = m_output] { read_lines(fd); });
    }

    ~AgentProcess()
    {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            wait_exit(5s);
        }
        if (m_reader.joinable()) {
            m_reader.join();
        } else {
            ::close(m_output);
        }
    }

    // Waits for a line that holds `text`.
    bool wait_for_line(const std::string& text, std::chrono::milliseconds limit = 15s)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] {
            for (const auto& line : m_lines) {
                if (line.find(text) != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
    }

    bool wait_for_lines(std::size_t count, std::chrono::milliseconds limit = 15s)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_lines.size() >= count; });
    }

    std::vector<std::string> lines()
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

    // The exit status once the process has ended within the limit.
    std::optional<int> wait_exit(std::chrono::milliseconds limit)
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!m_status && std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        return m_status;
    }

    void signal(int number) { ::kill(m_pid, number); }

    // Resident memory of the process, in KiB.
    long resident_kib() const
    {
        std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("VmRSS:")) {
                return std::stol(line.substr(6));
            }
        }
        return -1;
    }

private:
    void read_lines(int fd)
    {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const auto got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            pending.append(buffer, static_cast<std::size_t>(got));
            std::size_t end = 0;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::lock_guard lock(m_mutex);
                m_lines.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
                m_changed.notify_all();
            }
        }
        ::close(fd);
    }

    pid_t m_pid = -1;
    int m_output = -1;
    std::optional<int> m_status;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

bool agent_accepts(std::chrono::milliseconds limit = 10s)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        boost::system::error_code error;
        socket.connect({boost::asio::ip::address_v4::loopback(), k_port}, error);
        if (!error) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

class AgentProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vestral-e2e.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_home = pattern;
    }

    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_home, ignored);
    }

    std::map<std::string, std::string> environment(const MockServer& service) const
    {
        return {
            {"HOME", m_home.string()},
            {"VESTRAL_SERVICE_URL", service.base_url()},
            {"VESTRAL_CA_FILE", test_support::test_ca().ca_pem_path()},
            {"VESTRAL_LAN_PROBE", "127.0.0.1:9"},
            {"VESTRAL_PULL_FIRST_DELAY_MS", "100"},
            {"VESTRAL_PULL_INTERVAL_MS", "300"},
        };
    }

    std::string log_text() const
    {
        std::ifstream file(m_home / ".local/share/vestral/logs.txt");
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    std::filesystem::path m_home;
};

std::vector<RecordedRequest> requests_to(const MockServer& server, const std::string& path)
{
    std::vector<RecordedRequest> found;
    for (const auto& request : server.requests()) {
        if (request.target.substr(0, request.target.find('?')) == path) {
            found.push_back(request);
        }
    }
    return found;
}

TEST_F(AgentProcessTest, ServesKeysPublishesAndProcessesPullTasks)
{
    MockServer service;
    std::atomic<bool> task_given{false};
    service.set_handler([&task_given](const RecordedRequest& request) {
        const std::string path = request.target.substr(0, request.target.find('?'));
        if (path == "/api/agent/register") {
            return MockReply{.status = 200, .body = R"({"registered":true})"};
        }
        if (path == "/api/agent/tasks") {
            if (task_given.exchange(true)) {
                return MockReply{.status = 200, .body = R"({"tasks":[]})"};
            }
            return MockReply{.status = 200,
                             .body = R"({"tasks":[{"task_id":"t1","publish_id":"p-pull","title":"Pull title",)"
                                     R"("text":"from the service","platforms":["website_7"]}]})"};
        }
        return MockReply{.status = 200, .body = "{}"};
    });

    AgentProcess agent(environment(service));
    ASSERT_TRUE(agent.wait_for_lines(6)) << testing::PrintToString(agent.lines());
    ASSERT_TRUE(agent_accepts());
    const auto lines = agent.lines();
    EXPECT_EQ(lines[0], "🚀 Vestral запущен на порту 9980");
    EXPECT_TRUE(lines[1].starts_with("   device_id: dev_")) << lines[1];
    EXPECT_EQ(lines[2], "   mode:      pull (опрос задач каждые 2 мин)");
    EXPECT_EQ(lines[3], "   webhook:   http://127.0.0.1:9980/publish (legacy, не обязателен)");
    EXPECT_EQ(lines[4], "   UI:     http://127.0.0.1:9980/");
    EXPECT_EQ(lines[5], "   health: http://127.0.0.1:9980/health");
    const std::string device_id = lines[1].substr(std::string("   device_id: ").size());

    // Without a session the pull loop sends nothing.
    EXPECT_TRUE(agent.wait_for_line("ℹ️ Pull: нет session token — войдите в приложении"));
    EXPECT_TRUE(requests_to(service, "/api/agent/tasks").empty());

    const std::string endpoint = service.base_url() + "/hook";
    const HttpReply saved = test_support::http_request(
        k_port, "POST", "/key", {{"Content-Type", "application/json"}},
        R"({"platform":"website_7","api_key":")" + endpoint + R"(","extra":"custom|tok"})");
    EXPECT_EQ(saved.body, R"({"status":"ok","platform":"website_7","message":"Key saved successfully"})");
    EXPECT_EQ(test_support::http_request(k_port, "GET", "/key/website_7").body,
              R"({"platform":"website_7","api_key":")" + endpoint + R"(","extra":"custom|tok"})");

    const HttpReply published = test_support::http_request(
        k_port, "POST", "/publish", {{"Content-Type", "application/json"}},
        R"({"publish_id":"p1","title":"Hello","text":"World","platforms":["website_7","nowhere"]})");
    EXPECT_EQ(published.status, 200);
    const auto reply = json::read_value(published.body);
    ASSERT_TRUE(reply) << published.body;
    EXPECT_EQ((*reply)["status"], "success");
    EXPECT_EQ((*reply)["platforms"]["website_7"],
              json::Value::parse(R"({"error":null,"message_id":null,"post_id":"post_p1","status":"sent"})"));
    EXPECT_EQ((*reply)["platforms"]["nowhere"]["status"], "error");
    const auto hooks = requests_to(service, "/hook");
    ASSERT_EQ(hooks.size(), 1u);
    EXPECT_EQ(hooks[0].body, R"({"api_key":"custom|tok","content":"World","title":"Hello"})");
    EXPECT_TRUE(agent.wait_for_line("📥 Получен контент: Hello (p1)"));
    EXPECT_TRUE(agent.wait_for_line("✅ Опубликовано в website_7: p1"));

    // Handing over a session registers the device; the next cycle polls.
    const HttpReply session = test_support::http_request(k_port, "POST", "/session",
                                                         {{"Content-Type", "application/json"}},
                                                         R"({"token":" sess-1 "})");
    EXPECT_EQ(session.body, R"({"registered":true,"result":{"registered":true},"status":"ok"})");
    const auto registrations = requests_to(service, "/api/agent/register");
    ASSERT_FALSE(registrations.empty());
    EXPECT_EQ(registrations.back().header("Authorization"), "Bearer sess-1");

    ASSERT_TRUE(agent.wait_for_line("✅ Pull: обработано задач: 1")) << testing::PrintToString(agent.lines());
    EXPECT_TRUE(agent.wait_for_line("📥 Pull-задача: Pull title (p-pull)"));
    const auto polls = requests_to(service, "/api/agent/tasks");
    ASSERT_FALSE(polls.empty());
    EXPECT_EQ(polls.front().target, "/api/agent/tasks?device_id=" + device_id + "&limit=5");
    const auto reports = requests_to(service, "/api/agent/task/complete");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].body, R"({"device_id":")" + device_id +
                                   R"(","error_message":null,"results":{"website_7":{"status":"sent"}},)"
                                   R"("success":true,"task_id":"t1"})");
    EXPECT_EQ(requests_to(service, "/hook").size(), 2u);

    const auto status = json::read_value(test_support::http_request(k_port, "GET", "/status").body);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["last_publish"]["publish_id"], "p-pull");
    EXPECT_EQ((*status)["last_publish"]["status"], "success");
    EXPECT_EQ((*status)["has_session"], true);

    EXPECT_EQ(test_support::http_request(k_port, "DELETE", "/key/website_7").body,
              R"({"status":"ok","platform":"website_7","message":"Key deleted"})");

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(10s), 0);
}

TEST_F(AgentProcessTest, TakenPortEndsTheProgramAfterThePanicLine)
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::address_v4::loopback(), k_port});
    MockServer service;

    AgentProcess agent(environment(service));
    EXPECT_EQ(agent.wait_exit(15s), 1);
    EXPECT_EQ(agent.lines().front(), "🚀 Vestral запущен на порту 9980");
    const std::string log = log_text();
    EXPECT_NE(log.find("] PANIC: task `local agent` spawned at src/agent/main.cpp:"), std::string::npos) << log;
    EXPECT_NE(log.find(": error binding to 127.0.0.1:9980: error creating server listener: Address already in use\n"),
              std::string::npos)
        << log;
}

// An agent whose standard output nobody reads (a full pipe) serves all the
// same; once the pipe is read, its banner comes out in order, and SIGTERM
// ends it also while nothing reads.
TEST_F(AgentProcessTest, StandardOutputNobodyReadsHoldsUpNoConnection)
{
    MockServer service;
    ProcessOptions options;
    options.error_file = m_home / "stderr.txt";
    options.output_full = true;
    for (const bool read_before_the_end : {true, false}) {
        SCOPED_TRACE(read_before_the_end ? "read before the end" : "never read");
        AgentProcess agent(environment(service), options);
        ASSERT_TRUE(agent_accepts());
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(test_support::http_request(k_port, "GET", "/health").body, R"({"status":"ok"})");
            // The pull loop prints a line each cycle meanwhile.
            std::this_thread::sleep_for(100ms);
        }
        if (read_before_the_end) {
            agent.start_reading();
            ASSERT_TRUE(agent.wait_for_line("   health: http://127.0.0.1:9980/health"));
            std::vector<std::string> printed;
            for (const auto& line : agent.lines()) {
                if (!line.empty()) {
                    printed.push_back(line);
                }
            }
            ASSERT_GE(printed.size(), 6u);
            EXPECT_EQ(printed[0], "🚀 Vestral запущен на порту 9980");
            EXPECT_EQ(printed[5], "   health: http://127.0.0.1:9980/health");
        }
        const auto stopping = std::chrono::steady_clock::now();
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.wait_exit(10s), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
    }
}

// The process does not end before its last log line is in the file, however
// slow the file: here logs.txt is a named pipe that nobody opens at first.
TEST_F(AgentProcessTest, TheLastLogLineReachesASlowFileBeforeTheEnd)
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::address_v4::loopback(), k_port});
    MockServer service;
    const std::filesystem::path log_file = m_home / ".local/share/vestral/logs.txt";
    std::filesystem::create_directories(log_file.parent_path());
    ASSERT_EQ(::mkfifo(log_file.c_str(), 0600), 0);

    ProcessOptions options;
    options.error_file = m_home / "stderr.txt";
    AgentProcess agent(environment(service), options);
    EXPECT_FALSE(agent.wait_exit(500ms));

    const int fd = ::open(log_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string text;
    pollfd ready{fd, POLLIN, 0};
    while (::poll(&ready, 1, 10'000) > 0) {
        char buffer[4096];
        const auto got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    EXPECT_NE(text.find("] PANIC: task `local agent` spawned at src/agent/main.cpp:"), std::string::npos) << text;
    EXPECT_EQ(agent.wait_exit(10s), 1);
}

// A request written at once on a connection of its own, and what came back
// within the time given to read_all.
struct PendingRequest {
    int fd = -1;
    std::string received;
    bool closed = false;

    ~PendingRequest()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    // False when the agent would not take the connection.
    bool start(const std::string& request)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(k_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return false;
        }
        return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    }
};

// Reads from every request until each has closed or the time is up.
void read_all(std::vector<std::unique_ptr<PendingRequest>>& requests, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::vector<pollfd> watched;
        std::vector<PendingRequest*> owners;
        for (auto& request : requests) {
            if (request->fd >= 0 && !request->closed) {
                watched.push_back({.fd = request->fd, .events = POLLIN, .revents = 0});
                owners.push_back(request.get());
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (watched.empty() || left.count() <= 0) {
            return;
        }
        if (::poll(watched.data(), watched.size(), static_cast<int>(left.count())) <= 0) {
            return;
        }
        for (std::size_t i = 0; i < watched.size(); ++i) {
            if (watched[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const auto got = ::recv(watched[i].fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                owners[i]->closed = true;
            } else {
                owners[i]->received.append(buffer, static_cast<std::size_t>(got));
            }
        }
    }
}

// Hundreds of publications to a platform that never answers, at a low file
// limit: those past the descriptor budget are refused with a reason, the
// agent lives, and GET /health still answers.
TEST_F(AgentProcessTest, PublicationsPastTheDescriptorBudgetAreRefused)
{
    MockServer service;
    MockServer platform;
    platform.set_handler([](const RecordedRequest&) { return MockReply{.hang = true}; });
    auto overrides = environment(service);
    overrides["VESTRAL_TELEGRAM_API"] = platform.base_url();
    ProcessOptions options;
    options.file_limit = 256;
    AgentProcess agent(overrides, options);
    ASSERT_TRUE(agent.wait_for_lines(6)) << testing::PrintToString(agent.lines());
    ASSERT_TRUE(agent_accepts());
    ASSERT_EQ(test_support::http_request(k_port, "POST", "/key", {{"Content-Type", "application/json"}},
                                         R"({"platform":"telegram_9","api_key":"123:hang","extra":"-1001"})")
                  .status,
              200);

    const std::string body = R"({"publish_id":"p","title":"t","text":"x","platforms":["telegram_9"]})";
    const std::string request = "POST /publish HTTP/1.1\r\nHost: 127.0.0.1:9980\r\nContent-Type: application/json\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    const auto start_publishing = [&](std::vector<std::unique_ptr<PendingRequest>>& pending, int count) {
        for (int i = 0; i < count; ++i) {
            pending.push_back(std::make_unique<PendingRequest>());
            pending.back()->start(request);
        }
    };
    // Sixty at once, while the budget (128 at this limit) has room for their
    // connections: a publication admitted holds a transfer's descriptors
    // from then on, so those admitted reach the platform and the rest are
    // refused before they start, none failing halfway for want of one.
    std::vector<std::unique_ptr<PendingRequest>> publishing;
    start_publishing(publishing, 60);
    EXPECT_TRUE(platform.wait_for_requests(1));

    // Then 300 at once. The connection cap is the budget too: the burst's
    // connections are admitted before the first of their requests is read,
    // which leaves outgoing work (at most 112 descriptors) no room: they are
    // refused before they start.
    start_publishing(publishing, 300);
    read_all(publishing, 5s);

    std::size_t refused_busy = 0;
    for (const auto& pending : publishing) {
        if (pending->received.starts_with("HTTP/1.1 503 ")) {
            EXPECT_NE(pending->received.find(R"("message":"Agent busy: too many publications under way)"),
                      std::string::npos)
                << pending->received;
            ++refused_busy;
        }
    }
    EXPECT_GT(refused_busy, 0u);
    for (const std::string& line : agent.lines()) {
        EXPECT_EQ(line.find("no file descriptors left"), std::string::npos) << line;
    }
    EXPECT_FALSE(agent.wait_exit(0ms)) << "the agent ended";

    // The hanging publications still hold their connections and transfers.
    bool healthy = false;
    for (int attempt = 0; attempt < 20 && !healthy; ++attempt) {
        try {
            healthy = test_support::http_request(k_port, "GET", "/health").body == R"({"status":"ok"})";
        } catch (const std::exception&) {
            std::this_thread::sleep_for(100ms);
        }
    }
    EXPECT_TRUE(healthy);
    EXPECT_EQ(test_support::http_request(k_port, "GET", "/key/telegram_9").status, 200);
    EXPECT_FALSE(agent.wait_exit(0ms)) << "the agent ended";

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(10s), 0);
}

// A poll answer near the cycle's limit: five tasks, each with a 30 MiB picture
// as a data URL. While the agent reads it, makes the posts and reports them,
// GET /health on new connections keeps answering at once: the connections are
// accepted on the worker where the pull loop runs.
TEST_F(AgentProcessTest, HealthAnswersWhileALargePollIsRead)
{
    constexpr int k_tasks = 5;
    constexpr std::size_t k_picture_bytes = std::size_t{30} << 20;
    constexpr auto k_health_limit = 250ms;
    std::string large_answer = R"({"tasks":[)";
    for (int i = 0; i < k_tasks; ++i) {
        const std::string id = std::to_string(i);
        large_answer += (i > 0 ? "," : "") + std::string(R"({"task_id":"t)") + id + R"(","publish_id":"p)" + id +
                        R"(","title":"Big","text":"a picture","platforms":[],"media":["data:image/png;base64,)";
        large_answer.append(k_picture_bytes, 'A');
        large_answer += R"("]})";
    }
    large_answer += "]}";

    MockServer service;
    std::atomic<bool> task_given{false};
    service.set_handler([&](const RecordedRequest& request) {
        const std::string path = request.target.substr(0, request.target.find('?'));
        if (path == "/api/agent/tasks" && !task_given.exchange(true)) {
            return MockReply{.status = 200, .body = std::move(large_answer)};
        }
        return MockReply{.status = 200, .body = path == "/api/agent/tasks" ? R"({"tasks":[]})" : "{}"};
    });
    AgentProcess agent(environment(service));
    ASSERT_TRUE(agent.wait_for_lines(6)) << testing::PrintToString(agent.lines());
    ASSERT_TRUE(agent_accepts());

    std::atomic<bool> done{false};
    std::chrono::steady_clock::duration slowest{};
    int answered = 0;
    int failed = 0;
    std::thread prober([&] {
        while (!done.load()) {
            const auto start = std::chrono::steady_clock::now();
            try {
                const bool ok = test_support::http_request(k_port, "GET", "/health").body == R"({"status":"ok"})";
                ++(ok ? answered : failed);
            } catch (const std::exception&) {
                ++failed;
            }
            slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
            std::this_thread::sleep_for(10ms);
        }
    });
    const HttpReply session = test_support::http_request(k_port, "POST", "/session",
                                                         {{"Content-Type", "application/json"}}, R"({"token":"s"})");
    const bool processed = agent.wait_for_line("✅ Pull: обработано задач: 5", 60s);
    done = true;
    prober.join();

    EXPECT_EQ(session.status, 200u);
    ASSERT_TRUE(processed) << testing::PrintToString(agent.lines());
    EXPECT_EQ(requests_to(service, "/api/agent/task/complete").size(), std::size_t{k_tasks});
    EXPECT_TRUE(agent.wait_for_line("📥 Pull-задача: Big (p4)"));
    const auto slowest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
    RecordProperty("slowest_health_ms", std::to_string(slowest_ms));
    EXPECT_EQ(failed, 0);
    EXPECT_GT(answered, 10);
    EXPECT_LT(slowest, k_health_limit) << slowest_ms << " ms";

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(10s), 0);
}

// The connection places a quiet agent offers: idle connections, more than it
// keeps, opened one after another (each past its places closes the one idle
// the longest), then GET /health on each; those still open answer it.
std::size_t quiet_connection_places(std::size_t tries)
{
    std::vector<std::unique_ptr<PendingRequest>> opened;
    for (std::size_t i = 0; i < tries; ++i) {
        opened.push_back(std::make_unique<PendingRequest>());
        opened.back()->start("");
    }
    // The agent admits (and evicts) in the order it accepts.
    std::this_thread::sleep_for(500ms);
    const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:9980\r\nConnection: close\r\n\r\n";
    for (auto& connection : opened) {
        ::send(connection->fd, health.data(), health.size(), MSG_NOSIGNAL);
    }
    read_all(opened, 5s);
    std::size_t answered = 0;
    for (const auto& connection : opened) {
        answered += connection->received.starts_with("HTTP/1.1 200 ") ? 1 : 0;
    }
    return answered;
}

// Thousands of short publications from a few clients at once, at a low file
// limit: every one is admitted and sent, and the quiet agent afterwards has
// as many connection places as before, so nothing of the descriptors the
// publications and their transfers held stays counted.
TEST_F(AgentProcessTest, PublicationChurnKeepsTheQuietCapacity)
{
    MockServer service;
    MockServer platform;
    platform.set_handler([](const RecordedRequest&) { return MockReply{.body = R"({"ok":true,"result":{}})"}; });
    auto overrides = environment(service);
    overrides["VESTRAL_TELEGRAM_API"] = platform.base_url();
    ProcessOptions options;
    options.file_limit = 256;
    AgentProcess agent(overrides, options);
    ASSERT_TRUE(agent.wait_for_lines(6)) << testing::PrintToString(agent.lines());
    ASSERT_TRUE(agent_accepts());
    ASSERT_EQ(test_support::http_request(k_port, "POST", "/key", {{"Content-Type", "application/json"}},
                                         R"({"platform":"telegram_9","api_key":"123:churn","extra":"-1001"})")
                  .status,
              200);

    // More than the 128 places of this limit.
    constexpr std::size_t k_tries = 160;
    const std::size_t before = quiet_connection_places(k_tries);
    EXPECT_EQ(before, 128u);

    constexpr int k_clients = 4;
    constexpr int k_each = 500;
    std::atomic<int> sent{0};
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> clients;
    const auto started = std::chrono::steady_clock::now();
    for (int client = 0; client < k_clients; ++client) {
        clients.emplace_back([&, client] {
            for (int i = 0; i < k_each; ++i) {
                const std::string id = "c" + std::to_string(client) + "-" + std::to_string(i);
                try {
                    const HttpReply reply = test_support::http_request(
                        k_port, "POST", "/publish", {{"Content-Type", "application/json"}},
                        R"({"publish_id":")" + id + R"(","title":"t","text":"x","platforms":["telegram_9"]})");
                    if (reply.status == 200 && reply.body.find(R"("status":"success")") != std::string::npos) {
                        ++sent;
                        continue;
                    }
                    std::lock_guard lock(failures_mutex);
                    failures.push_back(id + ": " + std::to_string(reply.status) + " " + reply.body);
                } catch (const std::exception& error) {
                    std::lock_guard lock(failures_mutex);
                    failures.push_back(id + ": " + error.what());
                }
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(sent.load(), k_clients * k_each) << failures.size() << " failed in " << took.count()
                                               << " ms, first: " << (failures.empty() ? "" : failures.front());

    // The last transfers' connection caches close on the engine thread a
    // moment after their answers.
    std::size_t after = 0;
    for (int attempt = 0; attempt < 5 && after != before; ++attempt) {
        std::this_thread::sleep_for(200ms);
        after = quiet_connection_places(k_tries);
    }
    EXPECT_EQ(after, before);
    for (const std::string& line : agent.lines()) {
        EXPECT_EQ(line.find("no file descriptors left"), std::string::npos) << line;
    }

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(10s), 0);
}

// Twenty clients at once, each publishing twice to seven channels, at a low
// file limit and with the engine thread slowed, so that a transfer's
// connection cache is closed well after its answer: every publication that
// was admitted reaches all of its channels, since each transfer gives its
// descriptors back to the publication's reservation with its answer.
TEST_F(AgentProcessTest, AdmittedPublicationsNeverRunOutOfDescriptors)
{
    constexpr int k_channels = 7;
    constexpr int k_clients = 20;
    constexpr int k_rounds = 2;
    MockServer service;
    MockServer platform;
    platform.set_handler([](const RecordedRequest&) { return MockReply{.body = R"({"ok":true,"result":{}})"}; });
    auto overrides = environment(service);
    overrides["VESTRAL_TELEGRAM_API"] = platform.base_url();
    overrides["VESTRAL_TEST_CURL_ENGINE_PAUSE_MS"] = "20";
    ProcessOptions options;
    options.file_limit = 256;
    AgentProcess agent(overrides, options);
    ASSERT_TRUE(agent.wait_for_lines(6)) << testing::PrintToString(agent.lines());
    ASSERT_TRUE(agent_accepts());
    std::string channels;
    for (int channel = 1; channel <= k_channels; ++channel) {
        const std::string key = "telegram_" + std::to_string(channel);
        ASSERT_EQ(test_support::http_request(k_port, "POST", "/key", {{"Content-Type", "application/json"}},
                                             R"({"platform":")" + key + R"(","api_key":"123:fd","extra":"-1"})")
                      .status,
                  200);
        channels += (channel > 1 ? "," : "") + std::string("\"") + key + "\"";
    }

    std::atomic<int> sent{0};
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> clients;
    for (int client = 0; client < k_clients; ++client) {
        clients.emplace_back([&, client] {
            for (int round = 0; round < k_rounds; ++round) {
                const std::string id = "fd" + std::to_string(client) + "-" + std::to_string(round);
                std::string failure;
                try {
                    const HttpReply reply = test_support::http_request(
                        k_port, "POST", "/publish", {{"Content-Type", "application/json"}},
                        R"({"publish_id":")" + id + R"(","title":"t","text":"x","platforms":[)" + channels + "]}");
                    const auto parsed = json::read_value(reply.body);
                    if (reply.status != 200 || !parsed || !parsed->contains("platforms")) {
                        failure = id + ": " + std::to_string(reply.status) + " " + reply.body;
                    } else {
                        for (const auto& [channel, result] : (*parsed)["platforms"].items()) {
                            if (result.value("status", "") == "sent") {
                                ++sent;
                            } else {
                                failure = id + " " + channel + ": " + result.dump();
                            }
                        }
                    }
                } catch (const std::exception& error) {
                    failure = id + ": " + error.what();
                }
                if (!failure.empty()) {
                    std::lock_guard lock(failures_mutex);
                    failures.push_back(failure);
                }
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    EXPECT_EQ(sent.load(), k_clients * k_rounds * k_channels)
        << failures.size() << " publications with a failure, first: " << (failures.empty() ? "" : failures.front());
    for (const std::string& line : agent.lines()) {
        EXPECT_EQ(line.find("no file descriptors left"), std::string::npos) << line;
    }

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(10s), 0);
}

// Requests spread over a few clients until `count` have been answered.
void request_many(const std::string& target, int count)
{
    constexpr int k_clients = 4;
    std::atomic<int> left{count};
    std::vector<std::thread> clients;
    for (int i = 0; i < k_clients; ++i) {
        clients.emplace_back([&] {
            while (left.fetch_sub(1) > 0) {
                test_support::http_request(k_port, "GET", target);
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
}

// Reads that find no entry (GET /channels looks for every platform's first
// channel and its legacy entry) leave nothing behind in the agent: once the
// first ones have grown the heap to its working size, thousands more keep
// the resident memory where it was.
TEST_F(AgentProcessTest, ReadsOfMissingEntriesKeepMemoryFlat)
{
    MockServer service;
    AgentProcess agent(environment(service));
    ASSERT_TRUE(agent.wait_for_lines(6)) << testing::PrintToString(agent.lines());
    ASSERT_TRUE(agent_accepts());
    ASSERT_EQ(test_support::http_request(k_port, "GET", "/channels").status, 200);
    ASSERT_NE(test_support::http_request(k_port, "GET", "/key/nobody_1").body.find("Failed to read"),
              std::string::npos);

    request_many("/channels", 100);
    request_many("/key/nobody_1", 200);
    const long before = agent.resident_kib();
    request_many("/channels", 400);
    request_many("/key/nobody_1", 1000);
    const long after = agent.resident_kib();
    ASSERT_GT(before, 0);
    // About 10 MiB once stayed for these requests (a few KiB per miss); a
    // few MiB leave room for the allocator's own moods.
    EXPECT_LT(after - before, 3 * 1024) << "resident " << before << " KiB before, " << after << " KiB after";
}

// Without a session bus the agent starts all the same and says once, after
// its banner, that the store cannot be reached and what to do; with the
// test session's keyring it says nothing of the kind.
TEST_F(AgentProcessTest, UnreachableStoreIsSaidAtStart)
{
    const std::string notice = "⚠️ Хранилище ключей недоступно";
    MockServer service;
    {
        auto overrides = environment(service);
        overrides["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (m_home / "no-bus").string();
        ProcessOptions options;
        options.unset = {"DISPLAY"};
        AgentProcess agent(overrides, options);
        ASSERT_TRUE(agent.wait_for_line(notice)) << testing::PrintToString(agent.lines());
        ASSERT_TRUE(agent_accepts());
        EXPECT_EQ(json::read_value(test_support::http_request(k_port, "GET", "/status").body)
                      .value_or(json::Value())["status"],
                  "error");
        const auto lines = agent.lines();
        const auto said = std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& line) { return line.starts_with(notice); });
        EXPECT_EQ(said, 1);
        EXPECT_EQ(lines[0], "🚀 Vestral запущен на порту 9980");
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.wait_exit(10s), 0);
    }
    AgentProcess agent(environment(service));
    ASSERT_TRUE(agent.wait_for_lines(6)) << testing::PrintToString(agent.lines());
    ASSERT_TRUE(agent_accepts());
    // The probe was queued on the store's lane before this request.
    EXPECT_EQ(test_support::http_request(k_port, "GET", "/status").status, 200);
    for (const auto& line : agent.lines()) {
        EXPECT_FALSE(line.starts_with(notice)) << line;
    }
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(10s), 0);
}

// SIGTERM while GET /status calls are inside the store: the process ends
// without running static destructors under the threads still at work. Run
// against the AddressSanitizer build of the agent when scripts/test made one
// (VESTRAL_ASAN_AGENT), which reports any use of freed memory.
TEST_F(AgentProcessTest, TerminationDuringStoreWorkIsClean)
{
    const char* sanitized = std::getenv("VESTRAL_ASAN_AGENT");
    ProcessOptions options;
    if (sanitized != nullptr && *sanitized != '\0') {
        options.binary = sanitized;
    }
    options.error_file = m_home / "agent.err";
    MockServer service;
    auto overrides = environment(service);
    overrides["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=0:exitcode=66";
    for (int round = 0; round < 3; ++round) {
        AgentProcess agent(overrides, options);
        ASSERT_TRUE(agent.wait_for_lines(6)) << testing::PrintToString(agent.lines());
        ASSERT_TRUE(agent_accepts(30s));
        std::atomic<bool> stop{false};
        std::vector<std::thread> callers;
        for (int i = 0; i < 8; ++i) {
            callers.emplace_back([&stop] {
                while (!stop.load()) {
                    try {
                        test_support::http_request(k_port, "GET", "/status");
                    } catch (const std::exception&) {
                        return;
                    }
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + 100 * round));
        agent.signal(SIGTERM);
        const auto status = agent.wait_exit(20s);
        stop = true;
        for (auto& caller : callers) {
            caller.join();
        }
        std::ifstream file(*options.error_file);
        std::ostringstream errors;
        errors << file.rdbuf();
        EXPECT_EQ(status, 0) << errors.str();
        EXPECT_EQ(errors.str().find("AddressSanitizer"), std::string::npos) << errors.str();
    }
}

}  // namespace
}  // namespace vestral
