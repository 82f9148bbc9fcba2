// The page's two commands without a window: client_log's line, ob_login's
// log lines, answers and rejections against a local mock service.

#include "main/commands.h"

#include "backend/base/output_writer.h"
#include "support/run_awaitable.h"
#include "unit/service_link_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace vestral {
namespace {

using shell::Answer;
using shell::Json;
using test_support::MockReply;
using test_support::RecordedRequest;

// The Invoke's resolver writes into the shared slot, so a Call returned by value from login()
// still sees the answer the command gave.
struct Call {
    std::shared_ptr<std::optional<Answer>> slot = std::make_shared<std::optional<Answer>>();
    shell::Invoke invoke;

    Call(std::string command, Json args)
        : invoke{.command = std::move(command),
                 .args = std::move(args),
                 .resolver = shell::Resolver([slot = slot](Answer value) { *slot = std::move(value); })}
    {
    }

    // An answer counts as resolved only when present and holding Json. error() returns a
    // placeholder both for no answer and for a resolved one.
    bool resolved() const { return *slot && std::holds_alternative<Json>(**slot); }
    const Json& value() const { return std::get<Json>(**slot); }
    std::string error() const { return *slot && !resolved() ? std::get<std::string>(**slot) : "<not rejected>"; }
};

std::string log_text(const test::TempHome& home)
{
    // Buffered log output is flushed first so that the file under the temporary home holds every
    // line written so far. Tests compare the whole text with "" to prove nothing was logged.
    flush_output();
    std::ifstream file(home.path() / ".local/share/vestral/logs.txt");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The log's lines without their time stamps.
std::vector<std::string> log_messages(const test::TempHome& home)
{
    std::vector<std::string> messages;
    std::istringstream lines(log_text(home));
    for (std::string line; std::getline(lines, line);) {
        // Each line is kept from just after the first "] ", the end of its time stamp.
        messages.push_back(line.substr(line.find("] ") + 2));
    }
    return messages;
}

TEST(ClientLog, WritesTheUiLineWithThePasswordMasked)
{
    const std::string long_message(5000, 'x');
    const struct {
        Json args;
        std::string line;
    } cases[] = {
        {{{"message", "hello"}}, "ui[info]: hello"},
        {{{"message", "hello"}, {"level", nullptr}}, "ui[info]: hello"},
        {{{"message", "careful"}, {"level", "warn"}}, "ui[warn]: careful"},
        {{{"message", "my password is password1"}, {"level", "password"}}, "ui[password]: my *** is ***1"},
        {{{"message", long_message}, {"level", "error"}}, "ui[error]: " + long_message},
    };
    for (const auto& entry : cases) {
        // Each case gets its own temporary home, so the log holds only that case's line.
        test::TempHome home;
        Call call("client_log", entry.args);
        EXPECT_TRUE(app_invoke_handler(call.invoke));
        ASSERT_TRUE(call.resolved()) << entry.line;
        EXPECT_EQ(call.value(), nullptr);
        EXPECT_EQ(log_messages(home), std::vector<std::string>{entry.line});
    }
}

TEST(ClientLog, BadArgumentsAreRejectedAndNothingIsLogged)
{
    const struct {
        Json args;
        std::string error;
    } cases[] = {
        {Json::object(), "invalid args `message` for command `client_log`: missing required key"},
        {{{"message", nullptr}}, "invalid args `message` for command `client_log`: missing required key"},
        {{{"message", 5}}, "invalid args `message` for command `client_log`: expected a string, got number"},
        {{{"message", "x"}, {"level", 2}}, "invalid args `level` for command `client_log`: expected a string, got number"},
        {Json::array(), "invalid args `message` for command `client_log`: the arguments are not an object"},
    };
    for (const auto& entry : cases) {
        test::TempHome home;
        Call call("client_log", entry.args);
        EXPECT_TRUE(app_invoke_handler(call.invoke));
        EXPECT_EQ(call.error(), entry.error);
        EXPECT_EQ(log_text(home), "");
    }
}

TEST(AppInvokeHandler, KnowsOnlyItsTwoCommands)
{
    // Names match exactly, with no case folding or trimming, and plugin commands are not the
    // handler's. An unknown name gets false and leaves the slot empty.
    for (const char* name : {"get_key", "Client_log", "ob_login ", "plugin:shell|open", ""}) {
        Call call(name, Json::object());
        EXPECT_FALSE(app_invoke_handler(call.invoke)) << name;
        EXPECT_FALSE(*call.slot) << name;
    }
}

TEST(ObLoginAnswer, StatusLineAndOutcome)
{
    const struct {
        std::uint16_t status;
        const char* body;
        const char* keys;
        // keys is the log's rendering of the body's top-level member names, or None when the body
        // is not an object.
        std::optional<const char*> value;  // resolved with this, else rejected with `error`
        const char* error;
    } cases[] = {
        {200, R"({"token":"t","user":{"name":"A"}})", R"(Some(["token", "user"]))",
         R"({"_http_status":200,"token":"t","user":{"name":"A"}})", ""},
        {299, R"({})", "Some([])", R"({"_http_status":299})", ""},
        {200, R"("just text")", "None", R"("just text")", ""},
        {200, R"([1,2])", "None", R"([1,2])", ""},
        {200, "null", "None", "null", ""},
        // A member of that name from the service is replaced, yet listed as sent.
        {200, R"({"_http_status":"x","b":1})", R"(Some(["_http_status", "b"]))", R"({"_http_status":200,"b":1})", ""},
        {401, R"({"detail":"Неверный пароль"})", R"(Some(["detail"]))", std::nullopt, R"(401: "Неверный пароль")"},
        {422, R"({"detail":[{"loc":["body","email"]}]})", R"(Some(["detail"]))", std::nullopt,
         R"(422: [{"loc":["body","email"]}])"},
        {403, R"({"detail":"say \"no\""})", R"(Some(["detail"]))", std::nullopt, R"(403: "say \"no\"")"},
        {500, R"({"error":"boom"})", R"(Some(["error"]))", std::nullopt, R"(500: "login failed")"},
        {502, R"("bad gateway")", "None", std::nullopt, R"(502: "login failed")"},
        {199, R"({"token":"t"})", R"(Some(["token"]))", std::nullopt, R"(199: "login failed")"},
        {300, R"({"detail":7})", R"(Some(["detail"]))", std::nullopt, "300: 7"},
    };
    for (const auto& entry : cases) {
        const LoginAnswer answer{.status = entry.status, .body = Json::parse(entry.body)};
        // Both callers log the same status and keys; only the prefix differs by caller.
        EXPECT_EQ(login_answer_line(LoginCaller::Window, answer),
                  "shell ob_login status=" + std::to_string(entry.status) + " keys=" + entry.keys)
            << entry.body;
        EXPECT_EQ(login_answer_line(LoginCaller::Agent, answer),
                  "auth/login response status=" + std::to_string(entry.status) + " keys=" + entry.keys)
            << entry.body;
        const auto outcome = login_outcome(answer);
        if (entry.value) {
            ASSERT_TRUE(outcome) << entry.body << ": " << outcome.error();
            // The comparison is on dumped text, so member order and number form must match
            // exactly.
            EXPECT_EQ(outcome->dump(), Json::parse(*entry.value).dump());
        } else {
            ASSERT_FALSE(outcome) << entry.body;
            EXPECT_EQ(outcome.error(), entry.error);
        }
    }
}

// run_awaitable drives the coroutine to completion, so the answer is already in the slot when
// login() returns. The base fixture supplies the mock service and the temporary home.
class ObLoginCommand : public test_support::ServiceLinkTest {
protected:
    Call login(Json args)
    {
        Call call("ob_login", std::move(args));
        test_support::run_awaitable(ob_login_command(call.invoke));
        return call;
    }
};

// Only the logged email is trimmed; the request carries both fields exactly as given. Neither the
// token nor the password appears in the log.
TEST_F(ObLoginCommand, LogsTheTrimmedAddressSendsItAsGivenAndResolves)
{
    service.set_handler([](const RecordedRequest&) {
        return MockReply{.status = 200, .body = R"({"access_token":"secret-token","email":"a@b.c"})"};
    });
    const Call call = login({{"email", "  a@b.c\t"}, {"password", " pw "}});
    ASSERT_TRUE(call.resolved()) << call.error();
    EXPECT_EQ(call.value(), Json::parse(R"({"_http_status":200,"access_token":"secret-token","email":"a@b.c"})"));
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"email":"  a@b.c\t","password":" pw "})");
    EXPECT_EQ(log_messages(home), (std::vector<std::string>{"shell ob_login email=a@b.c",
                                                           R"(shell ob_login status=200 keys=Some(["access_token", "email"]))"}));
    const std::string log = log_text(home);
    EXPECT_EQ(log.find("secret-token"), std::string::npos);
    EXPECT_EQ(log.find("pw"), std::string::npos);
}

TEST_F(ObLoginCommand, ARefusalRejectsWithTheStatusAndDetail)
{
    service.set_handler([](const RecordedRequest&) {
        return MockReply{.status = 401, .body = R"({"detail":"Invalid credentials"})"};
    });
    const Call call = login({{"email", "a@b.c"}, {"password", "bad"}});
    EXPECT_EQ(call.error(), R"(401: "Invalid credentials")");
    EXPECT_EQ(log_messages(home).back(), R"(shell ob_login status=401 keys=Some(["detail"]))");
}

// When the service closes without answering, the rejection is a fixed prefix followed by the
// request error's text. Only the email line is logged, with no status line.
TEST_F(ObLoginCommand, NoAnswerRejectsWithTheRequestErrorAndLogsNoStatus)
{
    service.set_handler([](const RecordedRequest&) { return MockReply{.close_without_answer = true}; });
    const Call call = login({{"email", "a@b.c"}, {"password", "pw"}});
    EXPECT_TRUE(call.error().starts_with("Не удалось связаться с сервером авторизации: ")) << call.error();
    EXPECT_EQ(log_messages(home), std::vector<std::string>{"shell ob_login email=a@b.c"});
}

// Argument checks run before both the email line and the request, so a bad call leaves the mock
// service untouched and the log empty.
TEST_F(ObLoginCommand, BadArgumentsMakeNoRequestAndLogNothing)
{
    const struct {
        Json args;
        const char* error;
    } cases[] = {
        {{{"password", "pw"}}, "invalid args `email` for command `ob_login`: missing required key"},
        {{{"email", "a@b.c"}}, "invalid args `password` for command `ob_login`: missing required key"},
        {{{"email", 1}, {"password", "pw"}}, "invalid args `email` for command `ob_login`: expected a string, got number"},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(login(entry.args).error(), entry.error);
    }
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(log_text(home), "");
}

}  // namespace
}  // namespace vestral
