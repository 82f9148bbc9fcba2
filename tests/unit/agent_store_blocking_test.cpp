// The agent while its secret store blocks (GET /health and the UI files go
// on), and what it clears at start.

#include "backend/security_service/memory_store.h"
#include "support/agent_harness.h"
#include "support/endpoints_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

namespace vestral {
namespace {

using Clock = std::chrono::steady_clock;

class AgentStoreBlockingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_secret_store(m_store);
        m_endpoints.set([](Endpoints& table) { table.lan_probe = "127.0.0.1:9"; });
    }

    std::shared_ptr<MemoryStore> m_store = std::make_shared<MemoryStore>();
    test_support::TempHome m_home;
    test_support::ConsoleCapture m_console;
    test_support::ScopedEndpoints m_endpoints;
};

// A keyring that waits (for a person to unlock it, or a slow bus) holds the
// requests that need it, and nothing else: GET /health answers at once.
TEST_F(AgentStoreBlockingTest, HealthAnswersWhileTheStoreBlocks)
{
    test_support::AgentHarness agent;
    m_store->hold();
    // More store-bound requests than the agent has workers.
    std::vector<std::thread> waiting;
    for (int i = 0; i < 8; ++i) {
        waiting.emplace_back([&agent, i] { agent.get(i % 2 == 0 ? "/status" : "/key/telegram_1"); });
    }
    // Whatever happens below, the store opens again in the end.
    std::thread release([this] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        m_store->release();
    });
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (m_store->waiting() == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GT(m_store->waiting(), 0u);

    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        const auto health = agent.get("/health");
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_EQ(health.body, R"({"status":"ok"})");
        EXPECT_LT(took.count(), 250) << "GET /health waited for the store";
    }
    m_store->release();
    release.join();
    for (auto& request : waiting) {
        request.join();
    }
}

// Store calls waiting on an unlock prompt queue on the store's own lane; the
// UI files keep their threads and are answered at once.
TEST_F(AgentStoreBlockingTest, UiFilesAnswerWhileStoreCallsWait)
{
    const std::filesystem::path ui = m_home.path() / "ui";
    std::filesystem::create_directories(ui);
    for (const char* name : {"index.html", "app.js", "config.js", "styles.css"}) {
        std::ofstream(ui / name) << "// " << name << "\n";
    }
    test_support::AgentHarness agent(test_support::HarnessOptions{.ui_folder = ui});
    m_store->hold();
    std::vector<std::thread> waiting;
    for (int i = 0; i < 8; ++i) {
        waiting.emplace_back([&agent, i] {
            const char* targets[] = {"/status", "/key/telegram_1", "/channels", "/channels/next/vk"};
            agent.get(targets[i % 4]);
        });
    }
    std::thread release([this] {
        std::this_thread::sleep_for(std::chrono::seconds(4));
        m_store->release();
    });
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (m_store->waiting() == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_GT(m_store->waiting(), 0u);

    for (const char* target : {"/", "/index.html", "/app.js", "/config.js", "/styles.css", "/missing.js"}) {
        const auto start = Clock::now();
        const auto reply = agent.get(target);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_EQ(reply.status, std::string_view(target) == "/missing.js" ? 404u : 200u) << target;
        EXPECT_LT(took.count(), 500) << target << " waited for the store";
    }
    m_store->release();
    release.join();
    for (auto& request : waiting) {
        request.join();
    }
}

bool regular_file(const std::filesystem::path& file)
{
    struct stat info {};
    return ::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

pid_t unused_pid()
{
    for (pid_t pid = 4'000'000; pid > 1; --pid) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) {
            return pid;
        }
    }
    return 0;
}

// A kill in the middle of a rewrite of device.json leaves its temporary file;
// the agent removes those at start, and only those.
TEST_F(AgentStoreBlockingTest, StartRemovesTemporaryFilesOfCutShortRewrites)
{
    const std::filesystem::path dir = m_home.data_dir();
    std::filesystem::create_directories(dir / ".device.json.tmp-7-7");
    const std::string dead = std::to_string(unused_pid());
    const std::string self = std::to_string(::getpid());
    const struct {
        std::string name;
        bool removed;
        bool old = false;
    } cases[] = {
        {".device.json.tmp-" + dead + "-0", true},
        {".device.json.tmp-" + dead + "-12", true},
        {".device.json.tmp-1-3", false},       // a running process, a fresh file
        {".device.json.tmp-1-4", true, true},  // a running process, but long left
        // This pid's own, from an earlier process of the same pid: it would
        // also stand in the way of this process's first rewrite.
        {".device.json.tmp-" + self + "-0", true},
        {".device.json.tmp-" + dead, false},
        {".device.json.tmp-" + dead + "-", false},
        {".device.json.tmp-x" + dead + "-0", false},
        {".device.json.tmp-" + dead + "-0.bak", false},
        {"device.json.tmp-" + dead + "-0", false},
        {".other.json.tmp-" + dead + "-0", false},
    };
    for (const auto& c : cases) {
        std::ofstream(dir / c.name) << R"({"device_id":"dev_left"})";
        if (c.old) {
            const utimbuf times{.actime = ::time(nullptr) - 3600, .modtime = ::time(nullptr) - 3600};
            ASSERT_EQ(::utime((dir / c.name).c_str(), &times), 0);
        }
    }
    test_support::AgentHarness agent;
    for (const auto& c : cases) {
        EXPECT_EQ(regular_file(dir / c.name), !c.removed) << c.name;
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir / ".device.json.tmp-7-7"));
    EXPECT_TRUE(regular_file(dir / "device.json"));
}

}  // namespace
}  // namespace vestral
