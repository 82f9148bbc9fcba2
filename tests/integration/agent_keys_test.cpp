// The key routes of the agent against the real Secret Service of the test
// session: what POST /key stores, secret-tool finds, GET /key reads back and
// DELETE /key removes.

#include "backend/json/reader.h"
#include "backend/security_service/channels.h"
#include "backend/security_service/secret_store.h"
#include "support/agent_harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>

namespace vestral {
namespace {

std::string secret_tool_lookup(const std::string& account)
{
    const std::string command = "secret-tool lookup service vestral account " + account + " 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string output;
    std::array<char, 256> buffer{};
    std::size_t n = 0;
    while (pipe && (n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) {
        output.append(buffer.data(), n);
    }
    return output;
}

TEST(AgentKeysIntegration, SaveReadDeleteRoundTrip)
{
    set_secret_store(make_secret_service_store());
    test_support::TempHome home;
    test_support::ConsoleCapture console;
    test_support::AgentHarness agent;

    // A channel number of its own per run, so earlier runs never meet this one.
    const std::string key = "telegram_" + std::to_string(100000 + ::getpid() % 100000);
    const auto saved = agent.post("/key", R"({"platform":")" + key + R"(","api_key":"123:bot","extra":"@chat"})");
    ASSERT_EQ(saved.status, 200);
    EXPECT_EQ(saved.body, R"({"status":"ok","platform":")" + key + R"(","message":"Key saved successfully"})");

    const std::string stored = secret_tool_lookup(key);
    EXPECT_TRUE(stored.starts_with(R"({"platform":")" + key + R"(","api_key":"vl1:)")) << stored;
    EXPECT_EQ(stored.find("123:bot"), std::string::npos);

    EXPECT_EQ(agent.get("/key/" + key).body,
              R"({"platform":")" + key + R"(","api_key":"123:bot","extra":"@chat"})");
    const auto listed = json::read_value(agent.get("/channels").body);
    ASSERT_TRUE(listed);
    EXPECT_NE(std::find((*listed)["channels"].begin(), (*listed)["channels"].end(), key),
              (*listed)["channels"].end());

    EXPECT_EQ(agent.request("DELETE", "/key/" + key).body,
              R"({"status":"ok","platform":")" + key + R"(","message":"Key deleted"})");
    EXPECT_EQ(secret_tool_lookup(key), "");
    const auto after = json::read_value(agent.get("/key/" + key).body);
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["status"], "error");
    const auto index = load_channels_index();
    EXPECT_EQ(std::find(index.begin(), index.end(), key), index.end());
}

}  // namespace
}  // namespace vestral
