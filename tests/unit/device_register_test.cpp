#include "backend/base/console.h"
#include "backend/device_register/device_register.h"
#include "backend/security_service/memory_store.h"
#include "service_link_fixture.h"
#include "support/run_awaitable.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace vestral::test_support {
namespace {

class DeviceRegister : public ServiceLinkTest {
protected:
    void SetUp() override
    {
        ServiceLinkTest::SetUp();
        m_endpoints.set([](Endpoints& table) { table.lan_probe = "127.0.0.1:9"; });
        // The mutex lets lines() copy the vector while the sink is appending to it.
        set_console_sink([this](std::string_view line) {
            std::lock_guard lock(m_lines_mutex);
            m_lines.emplace_back(line);
        });
    }
    // Clearing the sink keeps later output from reaching a fixture that no longer exists.
    void TearDown() override { set_console_sink({}); }

    void answer_with(MockReply reply)
    {
        // The reply is copied into the handler, so every request gets the same answer.
        service.set_handler([reply](const RecordedRequest&) { return reply; });
    }

    std::vector<std::string> lines()
    {
        std::lock_guard lock(m_lines_mutex);
        return m_lines;
    }

private:
    ScopedEndpoints m_endpoints;
    std::mutex m_lines_mutex;
    std::vector<std::string> m_lines;
};

TEST_F(DeviceRegister, RegistersWithTheStoredSession)
{
    store_session("tok-1");
    answer_with({.status = 201, .body = R"({"registered": true, "id": 7})"});

    const auto answer = run_awaitable(register_device(9980));
    ASSERT_TRUE(answer) << answer.error();
    // The reply arrives as registered then id, but the compact dump gives the keys in order, "id"
    // first.
    EXPECT_EQ(json::dump_compact(*answer), R"({"id":7,"registered":true})");

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& sent = requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/api/agent/register");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("Accept"), "application/json");
    EXPECT_EQ(sent.header("Authorization"), "Bearer tok-1");  // decrypted, never the vault text
    EXPECT_EQ(sent.body, R"({"device_id":"dev_12345678","webhook_url":"http://127.0.0.1:9980/publish",)"
                         R"("platform":"linux","app_version":"1.0.20"})");

    // A successful registration sets the flag and keeps both the id and the decrypted token.
    const DeviceConfig stored = load_device_config();
    EXPECT_TRUE(stored.last_register_ok);
    EXPECT_EQ(stored.device_id, "dev_12345678");
    ASSERT_TRUE(read_session_token());
    EXPECT_EQ(*read_session_token(), "tok-1");
}

TEST_F(DeviceRegister, EmptySuccessBodyStillCounts)
{
    store_session("tok-1");
    answer_with({.status = 200, .body = ""});
    const auto answer = run_awaitable(register_device(9980));
    ASSERT_TRUE(answer) << answer.error();
    // An empty body on a success status becomes an object whose detail is "".
    EXPECT_EQ(json::dump_compact(*answer), R"({"detail":""})");
    EXPECT_TRUE(load_device_config().last_register_ok);
}

TEST_F(DeviceRegister, WithoutSessionNothingIsSent)
{
    // No device.json at all, then one whose token is empty.
    EXPECT_EQ(run_awaitable(register_device(9980)).error(), "нет session token — сначала войдите в приложении");
    // An empty stored token counts as no session, just like a missing file. Neither case sends
    // anything.
    ASSERT_TRUE(save_device_config({.device_id = "dev_12345678", .session_token = ""}));
    EXPECT_EQ(run_awaitable(register_device(9980)).error(), "нет session token — сначала войдите в приложении");
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(DeviceRegister, RefusalsQuoteTheDetail)
{
    struct Case {
        unsigned status;
        const char* body;
        const char* error;
    };
    // A JSON object body quotes its detail in compact JSON. A body that is not JSON is quoted as a
    // JSON string with its escapes. JSON without detail, or JSON that is not an object, is quoted
    // raw. An empty body gives "". A redirect status is a refusal too.
    static const Case cases[] = {
        {401, R"({"detail": "Недействительный токен"})", R"(register HTTP 401: "Недействительный токен")"},
        {422, R"({"detail": [{"msg": "bad id"}], "x": 1})", R"(register HTTP 422: [{"msg":"bad id"}])"},
        {500, "Internal \"error\"\n", R"(register HTTP 500: "Internal \"error\"\n")"},
        {403, R"({ "error": "forbidden" })", R"(register HTTP 403: { "error": "forbidden" })"},
        {400, R"(["detail"])", R"(register HTTP 400: ["detail"])"},
        {302, "", R"(register HTTP 302: "")"},
    };
    store_session("tok-1");
    for (const Case& c : cases) {
        answer_with({.status = c.status, .body = c.body});
        const auto answer = run_awaitable(register_device(9980));
        ASSERT_FALSE(answer) << c.body;
        EXPECT_EQ(answer.error(), c.error);
    }
    // The flag stays false after every refusal.
    EXPECT_FALSE(load_device_config().last_register_ok);
}

// The store that holds the session's key cannot be read: said as such, and
// nothing is sent.
TEST_F(DeviceRegister, UnreadableStoreIsNotTakenForNoSession)
{
    store_session("tok-1");
    // The store failure on the master key surfaces behind "session token: " rather than as a
    // missing session, and no request goes out.
    store->inject_failure(StoreOp::Get, k_master_key_account, no_storage_access_error("locked"));
    EXPECT_EQ(run_awaitable(register_device(9980)).error(),
              "session token: keyring master entry: Couldn't access platform secure storage: locked");
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(DeviceRegister, ClientFailuresGiveTheClientErrorAlone)
{
    store_session("tok-1");
    // An answer whose body never came whole is the client's failure, even
    // after a success status.
    answer_with({.raw = "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n{}"});
    EXPECT_EQ(run_awaitable(register_device(9980)).error(), "transfer closed with 28 bytes remaining to read");
    EXPECT_FALSE(load_device_config().last_register_ok);

    store_session("tok-1");
    answer_with({.close_without_answer = true});
    const auto answer = run_awaitable(register_device(9980));
    ASSERT_FALSE(answer);
    EXPECT_FALSE(answer.error().empty());
    EXPECT_FALSE(answer.error().starts_with("register HTTP")) << answer.error();
    // The failure text must not carry the bearer token.
    EXPECT_EQ(answer.error().find("tok-1"), std::string::npos) << answer.error();
    EXPECT_FALSE(load_device_config().last_register_ok);

    // A client that cannot be built is reported the same way, without a prefix.
    ScopedEndpoints endpoints;
    // A CA file that does not exist stops the client from being built before any request.
    endpoints.set([this](Endpoints& table) { table.ca_file = (home.path() / "missing.pem").string(); });
    const auto unbuilt = run_awaitable(register_device(9980));
    ASSERT_FALSE(unbuilt);
    EXPECT_TRUE(unbuilt.error().starts_with("cannot read the CA file ")) << unbuilt.error();
}

TEST_F(DeviceRegister, StartupTaskPrintsItsOutcome)
{
    // The first run has no session and prints the deferred line. The second runs after a session
    // is stored and a 200 reply is set, and prints the success line. Both lines are checked in
    // that order.
    run_awaitable(device_registration_task(9980));
    store_session("tok-1");
    answer_with({.status = 200, .body = "{}"});
    run_awaitable(device_registration_task(9980));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "ℹ️ Регистрация устройства отложена: нет session token — сначала войдите в приложении",
                           "✅ Устройство зарегистрировано на сервере OB",
                       }));
}

}  // namespace
}  // namespace vestral::test_support
