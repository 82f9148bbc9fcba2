// The routes that reach outside: publish (against a mock Telegram), and
// login, session and registration (against a mock service).

#include "backend/json/reader.h"
#include "backend/security_service/device_config.h"
#include "backend/security_service/memory_store.h"
#include "backend/security_service/vault.h"
#include "backend/webhook/routes.h"
#include "support/agent_harness.h"
#include "support/endpoints_fixture.h"
#include "support/mock_server.h"
#include "support/run_awaitable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace vestral {
namespace {

using test_support::MockReply;
using test_support::MockServer;
using test_support::RecordedRequest;
using test_support::run_awaitable;

// Fixture shared by the publish and login tests. Every outside endpoint goes to one local mock
// server, and secrets live in an in-memory store the tests can inspect and make fail. The home
// folder and console are temporary and captured, so log and console text can be checked.
class AgentOutsideRoutesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Installed first, so every route the test calls reads and writes secrets through m_store.
        set_secret_store(m_store);
        m_endpoints.point_all_at(m_mock.base_url());
        // Applied after point_all_at, so the LAN probe ends at this fixed local address whatever
        // point_all_at set.
        m_endpoints.set([](Endpoints& table) { table.lan_probe = "127.0.0.1:9"; });
    }

    // Parses a reply body. On a parse failure it records a non-fatal failure showing the raw body
    // and returns a default Value, so the test goes on to fail on its later checks instead of
    // dereferencing an empty result.
    static json::Value body_of(const AgentReply& reply)
    {
        auto value = json::read_value(reply.body);
        EXPECT_TRUE(value) << reply.body;
        return value ? *value : json::Value();
    }

    std::shared_ptr<MemoryStore> m_store = std::make_shared<MemoryStore>();
    test_support::TempHome m_home;
    test_support::ConsoleCapture m_console;
    MockServer m_mock;
    test_support::ScopedEndpoints m_endpoints;
};

// Builds a publish request that differs only in id and platform list. The list goes in as given,
// so duplicates, unknown names and odd spellings reach the route unchanged.
PublishRequest post(std::string id, std::vector<std::string> platforms)
{
    return {.publish_id = std::move(id),
            .title = "Title",
            .text = "Text",
            .summary = std::nullopt,
            .media = std::nullopt,
            .platforms = std::move(platforms),
            .scheduled_time = std::nullopt};
}

// Only telegram has a stored key, so every other platform name fails as not configured. By default
// the mock answers every call as a successful Telegram send.
class AgentPublishTest : public AgentOutsideRoutesTest {
protected:
    void SetUp() override
    {
        AgentOutsideRoutesTest::SetUp();
        save_key_route({.platform = "telegram", .api_key = "123:abc", .extra = "@chat"});
        m_mock.set_handler([](const RecordedRequest&) { return sent(); });
    }

    // The refusal mirrors a Telegram error answer. The route turns its description into "Telegram
    // API error: chat not found", as the duplicate-channel test checks.
    static MockReply sent() { return MockReply{.status = 200, .body = R"({"ok":true,"result":{}})"}; }
    static MockReply refused()
    {
        return MockReply{.status = 400, .body = R"({"ok":false,"description":"chat not found"})"};
    }

    // A fresh state per test, so last_publish only sees this test's publications.
    SharedAgentState m_state = std::make_shared<AgentState>();
};

// The overall status is success when at least one channel sent: here telegram sends while vk and
// max have no key. The telegram entry has every field present, with nulls for the unused ones. Its
// post id is "post_" plus the publish id, so p1 gives post_p1.
TEST_F(AgentPublishTest, OneSuccessMakesThePublicationASuccess)
{
    const json::Value reply = body_of(
        run_awaitable(publish_route(m_state, post("p1", {"telegram", "vk", "max"}), nullptr)));
    EXPECT_EQ(reply["publish_id"], "p1");
    EXPECT_EQ(reply["status"], "success");
    EXPECT_EQ(reply["platforms"]["telegram"],
              json::Value::parse(R"({"error":null,"message_id":null,"post_id":"post_p1","status":"sent"})"));
    EXPECT_EQ(reply["platforms"]["vk"]["status"], "error");
    EXPECT_EQ(reply["platforms"]["vk"]["post_id"], nullptr);
    EXPECT_TRUE(reply["platforms"]["vk"]["error"].get<std::string>().starts_with("vk not configured: "));
    EXPECT_EQ(reply["platforms"].size(), 3u);

    const auto lines = m_console.lines();
    ASSERT_EQ(lines.size(), 5u);  // the key save line, then the publication's
    EXPECT_EQ(lines[1], "📥 Получен контент: Title (p1)");
    EXPECT_EQ(lines[2], "✅ Опубликовано в telegram: p1");
    EXPECT_EQ(lines[3], "❌ Ошибка в vk: " + reply["platforms"]["vk"]["error"].get<std::string>());

    // last_publish records the overall status and the platform list in the order requested, not
    // only the platforms that worked.
    const auto last = run_awaitable(m_state->last_publish());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->status, "success");
    EXPECT_EQ(last->platforms, (std::vector<std::string>{"telegram", "vk", "max"}));
}

// With no configured channel, nothing reaches the mock and the status is error. An empty platform
// list has no channel to fail, so it counts as success with an empty platforms object.
TEST_F(AgentPublishTest, EveryChannelFailingIsAnError)
{
    const json::Value reply = body_of(run_awaitable(publish_route(m_state, post("p2", {"vk", "zen"}), nullptr)));
    EXPECT_EQ(reply["status"], "error");
    EXPECT_EQ(run_awaitable(m_state->last_publish())->status, "error");
    EXPECT_TRUE(m_mock.requests().empty());

    const AgentReply empty = run_awaitable(publish_route(m_state, post("p3", {}), nullptr));
    // Compared as raw text, which also pins the key order publish_id, status, platforms.
    EXPECT_EQ(empty.body, R"({"publish_id":"p3","status":"success","platforms":{}})");
    EXPECT_EQ(run_awaitable(m_state->last_publish())->status, "success");
}

TEST_F(AgentPublishTest, ChannelTextsAreKeptAsReceived)
{
    // Published twice; the later outcome alone stands for the channel.
    std::atomic<int> calls{0};
    // The first call is sent and the second refused, so the refusal is the outcome that replaces
    // the earlier success.
    m_mock.set_handler([&calls](const RecordedRequest&) { return ++calls == 2 ? refused() : sent(); });
    const json::Value twice = body_of(
        run_awaitable(publish_route(m_state, post("p4", {"telegram", "telegram"}), nullptr)));
    // Both entries are still sent, giving two requests, but the platforms map is keyed by name and
    // keeps one entry. With that one entry an error, the status is error even though one send
    // worked.
    EXPECT_EQ(m_mock.requests().size(), 2u);
    EXPECT_EQ(twice["platforms"].size(), 1u);
    EXPECT_EQ(twice["platforms"]["telegram"]["error"], "Telegram API error: chat not found");
    EXPECT_EQ(twice["status"], "error");

    const json::Value both = body_of(
        run_awaitable(publish_route(m_state, post("p5", {"Telegram", "telegram_1"}), nullptr)));
    // "Telegram" and "telegram_1" both find the saved key and both send, yet stay separate keys
    // spelled exactly as requested.
    EXPECT_EQ(both["platforms"].size(), 2u);
    EXPECT_EQ(both["platforms"]["Telegram"]["status"], "sent");
    EXPECT_EQ(both["platforms"]["telegram_1"]["status"], "sent");
}

// The slow publication starts first and finishes last. The record it leaves must not replace the
// fast one that started later, so last_publish names "fast" with success.
TEST_F(AgentPublishTest, FinishingPublicationLeavesANewerRecordAlone)
{
    std::promise<void> first_arrived;
    std::atomic<int> calls{0};
    // Only the first call sets the promise and answers with a refusal delayed by 700 ms; every
    // later call succeeds at once. calls reaches 1 only once, so the promise is set only once.
    m_mock.set_handler([&](const RecordedRequest&) {
        if (++calls == 1) {
            first_arrived.set_value();
            MockReply slow = refused();
            slow.delay = std::chrono::milliseconds(700);
            return slow;
        }
        return sent();
    });
    // Goes through the HTTP harness rather than calling the route, so the two requests can run at
    // the same time.
    test_support::AgentHarness agent;
    const std::string slow = R"({"publish_id":"slow","title":"a","text":"b","platforms":["telegram"]})";
    const std::string fast = R"({"publish_id":"fast","title":"a","text":"b","platforms":["telegram"]})";
    auto slow_reply = std::async(std::launch::async, [&] { return agent.post("/publish", slow); });
    // Waiting for the first request to reach the mock fixes the order. Without it, the fast
    // request could arrive first and receive the delayed refusal.
    ASSERT_EQ(first_arrived.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(agent.post("/publish", fast).status, 200);
    EXPECT_NE(slow_reply.get().body.find(R"("status":"error")"), std::string::npos);

    const auto last = run_awaitable(agent.state()->last_publish());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->publish_id, "fast");
    EXPECT_EQ(last->status, "success");
}

class AgentLoginTest : public AgentOutsideRoutesTest {};

// The login route forwards email and password untouched, spaces included, and returns the service
// status and body. It logs the request email and the top-level keys of each answer, but never the
// token or password.
TEST_F(AgentLoginTest, PassesTheServiceAnswerThroughAndLogsOnlyKeys)
{
    m_mock.set_handler([](const RecordedRequest&) {
        return MockReply{.status = 401, .body = R"({"detail":"Неверный пароль"})"};
    });
    const AgentReply refused = run_awaitable(login_route({.email = "  a@b.c ", .password = " secret "}));
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.body, R"({"detail":"Неверный пароль"})");
    ASSERT_EQ(m_mock.requests().size(), 1u);
    EXPECT_EQ(m_mock.requests()[0].body, R"({"email":"  a@b.c ","password":" secret "})");

    m_mock.set_handler([](const RecordedRequest&) {
        return MockReply{.status = 200, .body = R"({"token":"tok-1","email":"a@b.c","ok":true})"};
    });
    const AgentReply accepted = run_awaitable(login_route({.email = "a@b.c", .password = "pw"}));
    EXPECT_EQ(accepted.status, 200u);
    // The accepted body comes back with keys sorted (email, ok, token) rather than in the mock's
    // order, so an object answer is not copied byte for byte.
    EXPECT_EQ(accepted.body, R"({"email":"a@b.c","ok":true,"token":"tok-1"})");

    m_mock.set_handler([](const RecordedRequest&) { return MockReply{.status = 200, .body = R"("just text")"}; });
    // An answer that is not an object still passes through as is, and its log line shows
    // keys=None.
    EXPECT_EQ(run_awaitable(login_route({.email = "a@b.c", .password = "pw"})).body, R"("just text")");

    const std::string log = m_home.log_text();
    EXPECT_NE(log.find("] auth/login request email=a@b.c\n"), std::string::npos) << log;
    EXPECT_NE(log.find(R"(] auth/login response status=401 keys=Some(["detail"]))" "\n"), std::string::npos) << log;
    EXPECT_NE(log.find(R"(] auth/login response status=200 keys=Some(["email", "ok", "token"]))" "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("] auth/login response status=200 keys=None\n"), std::string::npos) << log;
    // The token and both passwords must be absent from the whole log. The short "pw" check means
    // no log text at all may contain those two letters.
    EXPECT_EQ(log.find("tok-1"), std::string::npos);
    EXPECT_EQ(log.find("secret"), std::string::npos);
    EXPECT_EQ(log.find("pw"), std::string::npos);
}

// A connection closed with no answer becomes 502 with a single detail field. The same detail text
// appears in the log's error line.
TEST_F(AgentLoginTest, NoAnswerIsA502)
{
    m_mock.set_handler([](const RecordedRequest&) { return MockReply{.close_without_answer = true}; });
    const AgentReply reply = run_awaitable(login_route({.email = "a@b.c", .password = "pw"}));
    EXPECT_EQ(reply.status, 502u);
    const json::Value body = body_of(reply);
    ASSERT_EQ(body.size(), 1u);
    const std::string detail = body["detail"].get<std::string>();
    EXPECT_TRUE(detail.starts_with("Не удалось связаться с сервером авторизации: ")) << detail;
    EXPECT_NE(m_home.log_text().find("] auth/login error: " + detail + "\n"), std::string::npos);
}

// A session token is trimmed and sealed into the device config with a "vl1:" prefix, then used at
// once to register the device. read_session_token gives back the unsealed token.
TEST_F(AgentLoginTest, SessionIsStoredSealedAndRegistered)
{
    // Only the register endpoint answers 200; any other call the route makes gets 404.
    m_mock.set_handler([](const RecordedRequest& request) {
        if (request.target == "/api/agent/register") {
            return MockReply{.status = 200, .body = R"({"device":"known","ok":true})"};
        }
        return MockReply{.status = 404, .body = "{}"};
    });
    const AgentReply stored = run_awaitable(session_route({.token = "  sess-1\n"}));
    EXPECT_EQ(stored.status, 200u);
    // The stored body nests the register answer under result and adds registered:true. A later
    // plain register call gives the same result without that field.
    EXPECT_EQ(stored.body, R"({"registered":true,"result":{"device":"known","ok":true},"status":"ok"})");
    const DeviceConfig device = load_device_config();
    ASSERT_TRUE(device.session_token);
    EXPECT_TRUE(device.session_token->starts_with("vl1:")) << *device.session_token;
    EXPECT_EQ(read_session_token(), "sess-1");
    // The registration's own write kept the stored token.
    EXPECT_TRUE(device.last_register_ok);
    ASSERT_FALSE(m_mock.requests().empty());
    // The registration sends the unsealed token as a Bearer header.
    EXPECT_EQ(m_mock.requests().back().header("Authorization"), "Bearer sess-1");

    const AgentReply again = run_awaitable(register_route());
    EXPECT_EQ(again.status, 200u);
    EXPECT_EQ(again.body, R"({"result":{"device":"known","ok":true},"status":"ok"})");

    // A refused registration leaves the device unregistered.
    m_mock.set_handler([](const RecordedRequest&) { return MockReply{.status = 401, .body = R"({"detail":"x"})"}; });
    // The service's 401 reaches the caller as 502, and the stored token survives it.
    EXPECT_EQ(run_awaitable(register_route()).status, 502u);
    EXPECT_FALSE(load_device_config().last_register_ok);
    EXPECT_EQ(read_session_token(), "sess-1");
    m_mock.set_handler([](const RecordedRequest&) { return MockReply{.close_without_answer = true}; });
    // The flag is set first, so the check below shows the failed call cleared it rather than the
    // flag staying false from before.
    ASSERT_TRUE(update_device_config([](DeviceConfig& config) { config.last_register_ok = true; }));
    EXPECT_EQ(run_awaitable(register_route()).status, 502u);
    EXPECT_FALSE(load_device_config().last_register_ok);

    // A token that already has the "vl1:" prefix is stored as given, not sealed a second time.
    run_awaitable(session_route({.token = "vl1:prepared"}));
    EXPECT_EQ(load_device_config().session_token, "vl1:prepared");
}

// A token of blanks trims to empty. It is stored as an empty string, no registration is tried, and
// the reply carries the message instead. A later register call refuses with 502, with the same
// text as detail.
TEST_F(AgentLoginTest, EmptySessionIsStoredButCannotRegister)
{
    const std::string no_token = "нет session token — сначала войдите в приложении";
    const AgentReply stored = run_awaitable(session_route({.token = "   "}));
    EXPECT_EQ(stored.body, R"({"message":")" + no_token + R"(","registered":false,"status":"ok"})");
    EXPECT_EQ(load_device_config().session_token, "");
    EXPECT_TRUE(m_mock.requests().empty());

    const AgentReply refused = run_awaitable(register_route());
    EXPECT_EQ(refused.status, 502u);
    EXPECT_EQ(refused.body, R"({"detail":")" + no_token + R"(","status":"error"})");
}

// Failing the master-key read makes sealing fail. The reply then holds status error and one other
// field, no token is stored and no registration is tried.
TEST_F(AgentLoginTest, SealingFailureStoresNothing)
{
    m_store->inject_failure(StoreOp::Get, k_master_key_account, platform_failure_error("locked"));
    const json::Value reply = body_of(run_awaitable(session_route({.token = "sess-2"})));
    EXPECT_EQ(reply["status"], "error");
    EXPECT_EQ(reply.size(), 2u);
    EXPECT_FALSE(load_device_config().session_token);
    EXPECT_TRUE(m_mock.requests().empty());
}

// The token goes out later as a header value; one with a control character
// is refused at once, and the stored one stays.
TEST_F(AgentLoginTest, SessionTokenWithAControlCharacterIsRefused)
{
    // The earlier token is stored first, so the end can check that refused tokens never replace
    // it.
    ASSERT_TRUE(update_device_config([](DeviceConfig& config) { config.session_token = "earlier"; }));
    // The cases are carriage return with line feed, a NUL byte, and DEL (0x7f). The NUL case needs
    // the length argument, since a bare literal would stop at the NUL.
    for (const std::string& token : {std::string("sess\r\nX-Evil: 1"), std::string("a\0b", 3), std::string("t\x7f")}) {
        const AgentReply reply = run_awaitable(session_route({.token = token}));
        EXPECT_EQ(reply.body, R"({"message":"session token holds a control character","status":"error"})");
    }
    EXPECT_EQ(load_device_config().session_token, "earlier");
    EXPECT_TRUE(m_mock.requests().empty());
}

}  // namespace
}  // namespace vestral
