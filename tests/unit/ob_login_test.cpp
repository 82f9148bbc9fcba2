/*
 * Exercises ob_login_request against the mock service that ServiceLinkTest provides. The client
 * POSTs the credentials as JSON to the first login path. Any HTTP answer there, whatever its
 * status, is the result. Only when the first path gives no answer at all, such as a closed or
 * refused connection, is the same body sent to the second path. When both fail, the error names
 * the second URL. A body cut short, or a client that cannot be built, is reported as an error. A
 * reply body that is not JSON is wrapped as {"detail": text}.
 */
#include "backend/ob_auth/ob_login.h"
#include "service_link_fixture.h"
#include "support/run_awaitable.h"

#include <gtest/gtest.h>

#include <string>

namespace vestral::test_support {
namespace {

constexpr const char* k_first_path = "/content/auth/login";
constexpr const char* k_second_path = "/api/content/auth/login";

class ObLogin : public ServiceLinkTest {
protected:
    // Runs the coroutine to completion through run_awaitable, so each test reads a plain Result.
    // The defaults suit tests that do not care about the credentials.
    Result<LoginAnswer> login(std::string email = "user@example.test", std::string password = "secret")
    {
        return run_awaitable(ob_login_request(std::move(email), std::move(password)));
    }
};

TEST_F(ObLogin, AnyAnswerOnTheFirstPathIsFinal)
{
    for (const unsigned status : {200u, 401u, 404u, 500u}) {
        // Resets what the service recorded, so the count below sees only this iteration's request.
        service.clear();
        service.set_handler([status](const RecordedRequest&) {
            return MockReply{.status = status, .body = R"({"detail":"no","b":1})"};
        });
        // The surrounding spaces and mixed case check that the email and password are not trimmed
        // or lowered.
        const auto answer = login(" User@Example.test ", " p w ");
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->status, status);
        // The reply is parsed as JSON; the compact dump lists the keys in sorted order, which is
        // why "b" comes before "detail".
        EXPECT_EQ(json::dump_compact(answer->body), R"({"b":1,"detail":"no"})");

        const auto requests = service.requests();
        ASSERT_EQ(requests.size(), 1u) << status;
        const RecordedRequest& sent = requests[0];
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.target, k_first_path);
        // Sent exactly as typed, members in this order.
        EXPECT_EQ(sent.body, R"({"email":" User@Example.test ","password":" p w "})");
        EXPECT_EQ(sent.header("Content-Type"), "application/json");
        EXPECT_EQ(sent.header("Accept"), "application/json");
        // The login request carries no credentials header of its own.
        EXPECT_FALSE(sent.header("Authorization"));
    }
}

TEST_F(ObLogin, SecondPathOnlyWhenTheFirstGivesNoAnswer)
{
    service.set_handler([](const RecordedRequest& request) {
        if (request.target == k_first_path) {
            // Closing the connection with no reply is the only case that sends the client on to
            // the second path.
            return MockReply{.close_without_answer = true};
        }
        return MockReply{.status = 200, .body = R"({"token":"t"})"};
    });
    const auto answer = login();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(json::dump_compact(answer->body), R"({"token":"t"})");

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, k_first_path);
    EXPECT_EQ(requests[1].target, k_second_path);
    // The retry re-sends the identical body.
    EXPECT_EQ(requests[1].body, requests[0].body);
}

TEST_F(ObLogin, NoAnswerOnEitherPathNamesTheSecondUrl)
{
    service.set_handler([](const RecordedRequest&) { return MockReply{.close_without_answer = true}; });
    const auto answer = login();
    ASSERT_FALSE(answer);
    const std::string expected_start =
        "Не удалось связаться с сервером авторизации: " + service.base_url() + k_second_path + ": ";
    EXPECT_TRUE(answer.error().starts_with(expected_start)) << answer.error();
    // Something must follow the prefix, namely the client's own description of the failure.
    EXPECT_GT(answer.error().size(), expected_start.size()) << "the client's error text is missing";
    EXPECT_EQ(service.requests().size(), 2u);
}

// The first path answered, so the second is not tried; but a body that
// never came whole is reported as the failure it is, not wrapped as detail.
TEST_F(ObLogin, AnswerCutShortIsAFailureOfTheFirstPath)
{
    service.set_handler([](const RecordedRequest&) {
        // The header promises 40 bytes but only the 8 of {"token" arrive, so 40 - 8 = 32 bytes are
        // still unread when the connection closes.
        return MockReply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"token\""};
    });
    const auto answer = login();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Не удалось связаться с сервером авторизации: " + service.base_url() + k_first_path
                                  + ": transfer closed with 32 bytes remaining to read");
    // A partial answer still counts as an answer from the first path, so the second path is never
    // tried.
    EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(ObLogin, RefusedConnectionIsNoAnswer)
{
    std::string closed_base;
    {
        // The server is destroyed at the end of the block, so its address refuses connections. A
        // refusal is treated as no answer, and both paths are attempted.
        MockServer gone;
        closed_base = gone.base_url();
    }
    ScopedEndpoints endpoints;
    endpoints.set([&](Endpoints& table) { table.service_url = closed_base; });
    const auto answer = login();
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("Не удалось связаться с сервером авторизации: " + closed_base
                                           + k_second_path + ": "))
        << answer.error();
}

TEST_F(ObLogin, ClientThatCannotBeBuiltIsReported)
{
    ScopedEndpoints endpoints;
    // A CA file that does not exist in the temporary home makes building the client fail before
    // any request is sent.
    const std::string missing = (home.path() / "missing-ca.pem").string();
    endpoints.set([&](Endpoints& table) { table.ca_file = missing; });
    const auto answer = login();
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("http client: ")) << answer.error();
    EXPECT_NE(answer.error().find(missing), std::string::npos) << answer.error();
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(ObLogin, BodiesThatAreNotJsonAreWrapped)
{
    struct Case {
        const char* body;
        const char* expected;
    };
    // A body is kept as it is only when it parses whole as JSON of any kind, including null, an
    // array or a string. Empty text, HTML, and JSON followed by trailing text are all wrapped as
    // detail.
    static const Case cases[] = {
        {"", R"({"detail":""})"},
        {"<html>Bad \"gateway\"</html>", R"({"detail":"<html>Bad \"gateway\"</html>"})"},
        {R"({"a":1} trailing)", R"({"detail":"{\"a\":1} trailing"})"},
        {"null", "null"},
        {R"([1,"x"])", R"([1,"x"])"},
        {R"("just text")", R"("just text")"},
    };
    for (const Case& c : cases) {
        service.set_handler([&c](const RecordedRequest&) {
            // The text/html content type does not decide the outcome; only whether the body parses
            // does.
            return MockReply{.status = 502, .body = c.body, .content_type = "text/html"};
        });
        const auto answer = login();
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->status, 502);
        EXPECT_EQ(json::dump_compact(answer->body), c.expected) << c.body;
    }
}

}  // namespace
}  // namespace vestral::test_support
