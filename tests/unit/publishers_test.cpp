/*
 * Exercises each platform publisher coroutine on its own against a local HTTPS server whose
 * handler each test sets and which records every request. PublisherTest points all endpoints at
 * that server; answer installs a fixed reply and only_request reads back the single request, while
 * PublisherAnswers runs a table of replies through one publisher. The tests pin how each platform
 * turns a status and body into "sent" or an error, and the exact request each builds. They also
 * cover the two-step Threads flow and the WordPress REST-root retry, and check that cut, stalled,
 * refused or plain-http connections end in network errors that leave out tokens and addresses.
 * Missing credentials or malformed extra stop before any request.
 */
#include "backend/json/reader.h"
#include "backend/net/form_encode.h"
#include "backend/net/http_client.h"
#include "backend/platforms/common.h"
#include "backend/platforms/max.h"
#include "backend/platforms/telegram.h"
#include "backend/platforms/threads.h"
#include "backend/platforms/vk.h"
#include "backend/platforms/website.h"
#include "backend/platforms/youtube.h"
#include "backend/platforms/zen.h"

#include "support/endpoints_fixture.h"
#include "support/mock_server.h"
#include "support/run_awaitable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace vestral {
namespace {

namespace asio = boost::asio;
using test_support::MockReply;
using test_support::MockServer;
using test_support::RecordedRequest;
using test_support::run_awaitable;
using test_support::ScopedEndpoints;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Publisher = asio::awaitable<PublishOutcome> (*)(std::string, std::string, std::string, std::string,
                                                      SharedReservation);

// "sent", or "error: " and the error text, so one comparison shows both.
std::string outcome_text(const PublishOutcome& outcome)
{
    return outcome ? *outcome : "error: " + outcome.error();
}

// Runs one publisher to completion with no reservation and formats its outcome as outcome_text
// does.
std::string publish(Publisher publisher, std::string title, std::string text, std::string api_key,
                    std::string extra)
{
    return outcome_text(run_awaitable(publisher(title, text, api_key, extra, nullptr)));
}

// Reproduces the JSON reader's own error for body, so parse-error expectations follow the reader's
// wording; "(parsed)" marks a body that reads as JSON after all.
std::string parse_error_detail(const std::string& body)
{
    const auto reply = json::read_value(body);
    return reply ? std::string("(parsed)") : reply.error();
}

// Binds to port 0 so the system picks a free port, then closes the acceptor on return, leaving a
// port where connections are refused.
std::uint16_t closed_port()
{
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

class PublisherTest : public ::testing::Test {
protected:
    // Every test starts with all endpoints on the local server; tests that need an unreachable
    // host repoint them.
    void SetUp() override { m_endpoints.point_all_at(m_server.base_url()); }

    // Replaces any earlier handler, so every later request gets this status and body.
    void answer(unsigned status, std::string body)
    {
        m_server.set_handler([status, body](const RecordedRequest&) {
            return MockReply{.status = status, .body = body};
        });
    }

    // A count other than one fails the test, but an empty request is still returned when none
    // came, so later checks fail instead of reading past the list.
    RecordedRequest only_request() const
    {
        const auto requests = m_server.requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? RecordedRequest{} : requests.front();
    }

    ScopedEndpoints m_endpoints;
    MockServer m_server{MockServer::Mode::Https};
};

struct AnswerCase {
    const char* name;
    unsigned status;
    std::string body;
    std::string expected;
};

class PublisherAnswers : public PublisherTest {
protected:
    // The recorded requests are never cleared between cases because only the outcome is compared.
    void run(Publisher publisher, const std::string& api_key, const std::string& extra,
             const std::vector<AnswerCase>& cases)
    {
        for (const auto& c : cases) {
            answer(c.status, c.body);
            EXPECT_EQ(publish(publisher, "T", "x", api_key, extra), c.expected) << c.name;
        }
    }
};

TEST_F(PublisherAnswers, Telegram)
{
    // Telegram success needs a 2xx status and ok exactly true. Any other JSON gives the
    // description when it is a string and "unknown error" otherwise, and a body that is not JSON
    // is a parse error whatever the status.
    run(&publish_telegram, "tok", "42",
        {
            {"ok with 200", 200, R"({"ok":true,"result":{}})", "sent"},
            {"ok false with description", 200,
             R"({"ok":false,"description":"Bad Request: chat not found"})",
             "error: Telegram API error: Bad Request: chat not found"},
            {"refusal status with description", 403,
             R"({"ok":false,"description":"Forbidden: bot was blocked"})",
             "error: Telegram API error: Forbidden: bot was blocked"},
            {"refusal without description", 403, R"({"ok":false})",
             "error: Telegram API error: unknown error"},
            {"description not a string", 200, R"({"ok":false,"description":5})",
             "error: Telegram API error: unknown error"},
            {"ok true but status 500", 500, R"({"ok":true})",
             "error: Telegram API error: unknown error"},
            {"ok is a string", 200, R"({"ok":"true"})", "error: Telegram API error: unknown error"},
            {"reply not an object", 200, R"([true])", "error: Telegram API error: unknown error"},
            {"not JSON", 200, "<html>", "error: Telegram parse error: " + parse_error_detail("<html>")},
            {"empty body", 502, "", "error: Telegram parse error: " + parse_error_detail("")},
        });
}

TEST_F(PublisherAnswers, Max)
{
    // Max goes by status first: any 2xx is sent unless the body is JSON with ok literally false,
    // and a non-2xx quotes the raw body, even when empty.
    run(&publish_max, "tok", "42",
        {
            {"200 with a non-JSON body", 200, "not json", "sent"},
            {"204", 204, "", "sent"},
            {"200 with ok true", 200, R"({"ok":true,"result":{}})", "sent"},
            {"200 without ok", 200, R"({"message_id":1})", "sent"},
            {"200 with ok a text", 200, R"({"ok":"false"})", "sent"},
            {"200 with ok false and a description", 200, R"({"ok":false,"description":"chat not found"})",
             "error: Мах API error: chat not found"},
            {"200 with ok false alone", 200, R"({"ok":false})", "error: Мах API error: unknown error"},
            {"200 with ok false and a numeric description", 200, R"({"ok":false,"description":7})",
             "error: Мах API error: unknown error"},
            {"404 with empty body", 404, "", "error: Мах API error: "},
            {"500 with a body", 500, R"({"code":"x"})", R"(error: Мах API error: {"code":"x"})"},
        });
}

TEST_F(PublisherAnswers, Vk)
{
    // VK sends any 2xx without an error member, even a non-object reply. A non-2xx names the code
    // and reason phrase and quotes error_msg if it is a string, else the raw body, and leaves out
    // the colon for an empty body. A 200 with an error member gives error_msg or "unknown error".
    run(&publish_vk, "tok", "123",
        {
            {"response", 200, R"({"response":{"post_id":7}})", "sent"},
            {"201 with a response", 201, R"({"response":{"post_id":8}})", "sent"},
            {"reply not an object", 200, R"([1])", "sent"},
            {"500 without error", 500, R"({})", "error: VK API error (500 Internal Server Error): {}"},
            {"503 with an empty body", 503, "", "error: VK API error (503 Service Unavailable)"},
            {"429 with VK's message", 429, R"({"error":{"error_code":6,"error_msg":"Too many requests per second"}})",
             "error: VK API error (429 Too Many Requests): Too many requests per second"},
            {"502 with a page", 502, "<html>bad gateway</html>",
             "error: VK API error (502 Bad Gateway): <html>bad gateway</html>"},
            {"403 with error but no message", 403, R"({"error":null})",
             R"(error: VK API error (403 Forbidden): {"error":null})"},
            {"error with message", 200, R"({"error":{"error_code":5,"error_msg":"User authorization failed"}})",
             "error: VK API error: User authorization failed"},
            {"error null", 200, R"({"error":null})", "error: VK API error: unknown error"},
            {"error_msg not a string", 200, R"({"error":{"error_msg":5}})", "error: VK API error: unknown error"},
            {"error a text", 200, R"({"error":"boom"})", "error: VK API error: unknown error"},
            {"not JSON", 200, "oops", "error: VK parse error: " + parse_error_detail("oops")},
        });
}

TEST_F(PublisherAnswers, Dzen)
{
    // Dzen goes by status alone; a refusal quotes the code, the reason phrase and the raw body,
    // and 599 has no standard phrase.
    run(&publish_zen, "tok", "",
        {
            {"200", 200, "", "sent"},
            {"201 with a non-JSON body", 201, "not json", "sent"},
            {"403", 403, "forbidden", "error: Дзен API error (403 Forbidden): forbidden"},
            {"400 with a JSON body", 400, R"({"error":"bad"})",
             R"(error: Дзен API error (400 Bad Request): {"error":"bad"})"},
            {"code without a phrase", 599, "", "error: Дзен API error (599 <unknown status code>): "},
        });
}

TEST_F(PublisherAnswers, YouTube)
{
    // YouTube also goes by status: 201 with any body is sent, and a refusal quotes the raw body.
    run(&publish_youtube, "tok", "UC1",
        {
            {"201", 201, "not json", "sent"},
            {"400 with a JSON body", 400, R"({"error":{"code":400}})",
             R"(error: YouTube API error: {"error":{"code":400}})"},
        });
}

TEST_F(PublisherAnswers, Websites)
{
    const std::string endpoint = m_server.base_url() + "/hook";
    const std::string site = m_server.base_url();
    // extra picks the website kind: tilda|project with api_key as the key, wordpress|user|password
    // with the site address as api_key, and any other extra the custom endpoint in api_key with
    // extra as its token.
    run(&publish_website, "pk", "tilda|42",
        {{"200", 200, "", "sent"}, {"500", 500, "boom", "error: Tilda API error: boom"}});
    run(&publish_website, site, "wordpress|u|p",
        {{"201", 201, R"({"id":5})", "sent"}, {"401", 401, "denied", "error: WordPress API error: denied"}});
    run(&publish_website, endpoint, "",
        {{"200", 200, "", "sent"}, {"422", 422, "no", "error: Custom API error: no"}});
}

// A body that broke off after a whole header block is the network error it
// is, saying so with the client's reason, never a parse error of the empty
// remains nor an empty refusal. Where only the status counts, a success
// needs no body; where the body decides, it does.
TEST_F(PublisherTest, BodyCutShortAfterTheStatus)
{
    // Captured by reference, so the loop can switch the status between the two calls of each case.
    std::string status_line = "HTTP/1.1 502 Bad Gateway";
    m_server.set_handler([&status_line](const RecordedRequest&) {
        // Declares 100 body bytes but sends only the 11 of {"ok":true} before closing, so the
        // client reports 89 bytes missing.
        return MockReply{.raw = status_line + "\r\nContent-Length: 100\r\n\r\n{\"ok\":true}"};
    });
    const std::string site = m_server.base_url();
    const std::string broke_off = "the answer broke off: transfer closed with 89 bytes remaining to read";
    // The first four read the body whatever the status, so even a 200 fails. The rest trust a 2xx
    // status alone and report sent when the body is cut.
    const struct {
        Publisher publisher;
        std::string api_key;
        std::string extra;
        std::string refused;  // after a 502
        std::string success;  // after a 200
    } cases[] = {
        {&publish_telegram, "tok", "1", "error: Telegram network error: " + broke_off,
         "error: Telegram network error: " + broke_off},
        {&publish_vk, "tok", "1", "error: VK network error: " + broke_off, "error: VK network error: " + broke_off},
        {&publish_website, site, "wordpress|u|p", "error: WordPress network error: " + broke_off,
         "error: WordPress network error: " + broke_off},
        {&publish_threads, "tok", "1", "error: Threads network error: " + broke_off,
         "error: Threads network error: " + broke_off},
        {&publish_max, "tok", "1", "error: Мах network error: " + broke_off, "sent"},
        {&publish_youtube, "tok", "1", "error: YouTube network error: " + broke_off, "sent"},
        {&publish_zen, "tok", "", "error: Дзен network error: " + broke_off, "sent"},
        {&publish_website, "tok", "tilda|1", "error: Tilda network error: " + broke_off, "sent"},
        {&publish_website, site + "/hook", "", "error: Custom API network error: " + broke_off, "sent"},
    };
    for (const auto& c : cases) {
        // The handler reads status_line at answer time, so each case sees the 502 first and then
        // the 200.
        status_line = "HTTP/1.1 502 Bad Gateway";
        EXPECT_EQ(publish(c.publisher, "T", "x", c.api_key, c.extra), c.refused);
        status_line = "HTTP/1.1 200 OK";
        EXPECT_EQ(publish(c.publisher, "T", "x", c.api_key, c.extra), c.success);
    }
}

// An answer whose header block never ended is no answer: every platform
// reports the network error, whatever the status line said.
TEST_F(PublisherTest, HeaderBlockThatNeverEndsIsANetworkError)
{
    // The header block stops mid-name and never ends, so the client has no complete answer despite
    // the 200 status line.
    m_server.set_handler(
        [](const RecordedRequest&) { return MockReply{.raw = "HTTP/1.1 200 OK\r\nContent-Ty", .reset = true}; });
    const std::string site = m_server.base_url();
    const struct {
        Publisher publisher;
        std::string api_key;
        std::string extra;
        std::string prefix;
    } cases[] = {
        {&publish_telegram, "tok", "1", "error: Telegram network error: "},
        {&publish_max, "tok", "1", "error: Мах network error: "},
        {&publish_vk, "tok", "1", "error: VK network error: "},
        {&publish_zen, "tok", "", "error: Дзен network error: "},
        {&publish_youtube, "tok", "1", "error: YouTube network error: "},
        {&publish_threads, "tok", "1", "error: Threads network error: "},
        {&publish_website, "tok", "tilda|1", "error: Tilda network error: "},
        {&publish_website, site, "wordpress|u|p", "error: WordPress network error: "},
        {&publish_website, site + "/hook", "", "error: Custom API network error: "},
    };
    for (const auto& c : cases) {
        const std::string outcome = publish(c.publisher, "T", "x", c.api_key, c.extra);
        EXPECT_THAT(outcome, StartsWith(c.prefix));
        // The client's reason must follow the prefix, so the network error is never bare.
        EXPECT_GT(outcome.size(), c.prefix.size()) << outcome;
    }
}

// A platform that sends its headers and then stalls in the body ends at the
// time limit with the client's time-out, not with a parse error.
TEST_F(PublisherTest, BodyStalledAfterTheHeadersEndsInNetworkError)
{
    m_server.set_handler([](const RecordedRequest&) {
        // Sends 5 of the 100 declared body bytes and then hangs, so only the time limit ends the
        // read.
        return MockReply{.hang = true, .raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"ok\""};
    });
    // Lowers the publish time limit for this scope so the stalled read ends after about a second.
    const platforms::ScopedPublishTimeout short_limit(std::chrono::milliseconds(1000));
    for (Publisher publisher : {&publish_telegram, &publish_vk}) {
        const std::string outcome = publish(publisher, "T", "x", "123:SECRET", "1");
        // The reason counts the 5 bytes sent before the stall against the 100 declared.
        EXPECT_THAT(outcome, ::testing::MatchesRegex("error: (Telegram|VK) network error: .*5 out of 100 bytes received"));
        // Neither error may quote the token, which for Telegram sits in the request path.
        EXPECT_THAT(outcome, Not(HasSubstr("SECRET")));
    }
}

// A refusal's body, or the message inside it, is quoted only up to a short
// prefix, however much the platform sent.
TEST_F(PublisherTest, LongRefusalsAreQuotedShort)
{
    const std::string said(5000, 'x');
    // A 5000-byte refusal is quoted as its first 512 bytes, an ellipsis and the full length.
    const std::string quoted = std::string(512, 'x') + "… (5000 bytes in all)";
    struct Case {
        Publisher publisher;
        std::string extra;
        unsigned status;
        std::string body;
        std::string expected;
    };
    // Quoting is the same whether a platform quotes its raw body (max, Dzen, Tilda) or a message
    // taken from JSON (Telegram, VK, Threads).
    const Case cases[] = {
        {&publish_max, "42", 500, said, "error: Мах API error: " + quoted},
        {&publish_zen, "", 403, said, "error: Дзен API error (403 Forbidden): " + quoted},
        {&publish_website, "tilda|1", 500, said, "error: Tilda API error: " + quoted},
        {&publish_telegram, "42", 400, R"({"ok":false,"description":")" + said + R"("})",
         "error: Telegram API error: " + quoted},
        {&publish_vk, "1", 200, R"({"error":{"error_msg":")" + said + R"("}})", "error: VK API error: " + quoted},
        {&publish_threads, "1", 400, R"({"error":{"message":")" + said + R"("}})",
         "error: Threads creation error: " + quoted},
    };
    for (const Case& c : cases) {
        answer(c.status, c.body);
        EXPECT_EQ(publish(c.publisher, "T", "x", "tok", c.extra), c.expected);
    }
}

struct ThreadsCase {
    const char* name;
    // Reply to the creation request; publication answers the request to the /threads_publish path.
    MockReply creation;
    MockReply publication;
    std::string expected;
    std::size_t requests;
};

TEST_F(PublisherTest, ThreadsCreatesThenPublishes)
{
    // Creation counts only with a string id, whatever its status. A numeric id, or an error whose
    // message is not a string, gives "unknown", and the publish step is sent only after an id,
    // making two requests.
    const ThreadsCase cases[] = {
        {"created and published", {.status = 200, .body = R"({"id":"c1"})"}, {.status = 200},
         "sent", 2},
        {"id in a refusal status still publishes", {.status = 500, .body = R"({"id":"c2"})"},
         {.status = 200}, "sent", 2},
        {"numeric id", {.status = 200, .body = R"({"id":17})"}, {},
         "error: Threads creation error: unknown", 1},
        {"error message", {.status = 400, .body = R"({"error":{"message":"Invalid token"}})"}, {},
         "error: Threads creation error: Invalid token", 1},
        {"error message not a string", {.status = 400, .body = R"({"error":{"message":5}})"}, {},
         "error: Threads creation error: unknown", 1},
        {"creation not JSON", {.status = 200, .body = "nope"}, {},
         "error: Threads parse error: " + parse_error_detail("nope"), 1},
        {"publish refused", {.status = 200, .body = R"({"id":"c1"})"},
         {.status = 400, .body = "bad"}, "error: Threads publish API error: bad", 2},
    };
    for (const auto& c : cases) {
        m_server.clear();
        // Routes by path: the publish step ends in /threads_publish, and every other request gets
        // the creation reply.
        m_server.set_handler([&c](const RecordedRequest& request) {
            return request.target.ends_with("/threads_publish") ? c.publication : c.creation;
        });
        EXPECT_EQ(publish(&publish_threads, "T", "x", "tok", "77"), c.expected) << c.name;
        EXPECT_EQ(m_server.requests().size(), c.requests) << c.name;
    }
}

// The publish step's connection closes after its request, before any answer:
// the step may have been carried out, so it is not sent again.
TEST_F(PublisherTest, ThreadsPublishStepWithoutAnswer)
{
    m_server.set_handler([](const RecordedRequest& request) {
        if (request.target.ends_with("/threads_publish")) {
            // The error must name the publish step, and the count below shows the step was sent
            // only once.
            return MockReply{.close_without_answer = true};
        }
        return MockReply{.body = R"({"id":"c1"})"};
    });
    const std::string outcome = publish(&publish_threads, "T", "x", "tok", "77");
    EXPECT_THAT(outcome, StartsWith("error: Threads publish error: "));
    EXPECT_GT(outcome.size(), std::string("error: Threads publish error: ").size());
    const auto requests = m_server.requests();
    EXPECT_EQ(
        std::count_if(requests.begin(), requests.end(),
                      [](const RecordedRequest& request) { return request.target.ends_with("/threads_publish"); }),
        1);
}

TEST_F(PublisherTest, ThreadsSendsBothStepsThroughOneClient)
{
    m_server.set_handler([](const RecordedRequest& request) {
        // An id with a space checks that creation_id is form-encoded like any value; MockReply{}
        // is the default reply to the publish step.
        return request.target.ends_with("/threads_publish") ? MockReply{}
                                                            : MockReply{.body = R"({"id":"c 1"})"};
    });
    // The & in the token must be percent-encoded rather than split the form.
    ASSERT_EQ(publish(&publish_threads, "Hi", "There", "to&ken", "77"), "sent");
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1.0/77/threads");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
    // Both steps carry access_token in the form body, not the URL, and the text is title and text
    // joined by a blank line.
    EXPECT_EQ(requests[0].body,
              net::form_encode({{"media_type", "TEXT"}, {"text", "Hi\n\nThere"}, {"access_token", "to&ken"}}));
    // Newlines go out as %0A.
    EXPECT_THAT(requests[0].body, HasSubstr("text=Hi%0A%0AThere"));
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].target, "/v1.0/77/threads_publish");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[1].body, net::form_encode({{"creation_id", "c 1"}, {"access_token", "to&ken"}}));
    // Each step has a connection of its own, so that neither is ever sent
    // twice by the client.
    EXPECT_NE(requests[0].connection, requests[1].connection);
}

TEST_F(PublisherTest, EachPublicationUsesAFreshClient)
{
    // Two publications in a row must not share a connection, because each builds its own client.
    ASSERT_EQ(publish(&publish_max, "T", "x", "tok", "42"), "sent");
    ASSERT_EQ(publish(&publish_max, "T", "x", "tok", "42"), "sent");
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].connection, requests[1].connection);
}

TEST_F(PublisherTest, TelegramAndMaxSendTheBotMessage)
{
    // chat_id keeps its surrounding spaces: extra is checked for blankness but sent untrimmed.
    // Throughout these tests the expected JSON bodies list keys alphabetically, so key order is
    // part of what they pin.
    const std::string expected_body =
        R"({"chat_id":" -100 ","disable_web_page_preview":true,"parse_mode":"HTML",)"
        R"("text":"<b>Hi &amp; &lt;b&gt;</b>\n\nLine\n\"два\"\n\n🔗 Читать полностью на сайте"})";
    for (const Publisher publisher : {&publish_telegram, &publish_max}) {
        m_server.clear();
        answer(200, R"({"ok":true})");
        // Both publishers build the same request: bold, escaped title, escaped text, and the token
        // in the /bot path.
        ASSERT_EQ(publish(publisher, "Hi & <b>", "Line\n\"два\"", "123:AB", " -100 "), "sent");
        const RecordedRequest got = only_request();
        EXPECT_EQ(got.method, "POST");
        EXPECT_EQ(got.target, "/bot123:AB/sendMessage");
        EXPECT_EQ(got.header("Content-Type"), "application/json");
        // The token travels only in the path, so no Authorization header is sent.
        EXPECT_EQ(got.header("Authorization"), std::nullopt);
        EXPECT_EQ(got.body, expected_body);
    }
}

TEST_F(PublisherTest, VkPostsTheWallMessageAsForm)
{
    answer(200, R"({"response":{}})");
    ASSERT_EQ(publish(&publish_vk, "A & <B>", "текст", "tok", "123"), "sent");
    const RecordedRequest got = only_request();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/method/wall.post");
    EXPECT_EQ(got.header("Content-Type"), "application/x-www-form-urlencoded");
    // owner_id is the group id with the minus added, the message is plain, and the form ends with
    // from_group and the API version.
    EXPECT_EQ(got.body, net::form_encode({{"access_token", "tok"},
                                          {"owner_id", "-123"},
                                          {"message", "📝 A & <B>\n\nтекст"},
                                          {"from_group", "1"},
                                          {"v", "5.199"}}));
}

TEST_F(PublisherTest, DzenAndYouTubeSendBearerJson)
{
    ASSERT_EQ(publish(&publish_zen, "Hi", "<p>x</p>", "ztok", ""), "sent");
    RecordedRequest got = only_request();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/v1/posts");
    EXPECT_EQ(got.header("Authorization"), "Bearer ztok");
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    // extra becomes publication_id, empty here, and the content goes as given with format html.
    EXPECT_EQ(got.body, R"({"content":"<p>x</p>","format":"html","publication_id":"","title":"Hi"})");

    // Control characters take JSON escapes; other characters, non-ASCII and
    // the slash included, go out as they are.
    m_server.clear();
    ASSERT_EQ(publish(&publish_zen, "Ж/\x7f", "a\tb\r\x01\x1f\"\\ 🔗", "ztok", "p"), "sent");
    EXPECT_EQ(only_request().body,
              R"({"content":"a\tb\r\u0001\u001f\"\\ 🔗","format":"html","publication_id":"p",)"
              "\"title\":\"Ж/\x7f\"}");

    m_server.clear();
    ASSERT_EQ(publish(&publish_youtube, "Hello", "World", "ytok", "UC1"), "sent");
    got = only_request();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/youtube/v3/communityPosts");
    EXPECT_EQ(got.header("Authorization"), "Bearer ytok");
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    // YouTube joins title and text by a blank line and sends extra as channelId.
    EXPECT_EQ(got.body, R"({"snippet":{"channelId":"UC1","text":"Hello\n\nWorld"}})");
}

TEST_F(PublisherTest, WebsiteKindsSendTheirRequests)
{
    // An empty api_key and an empty project id still post, sending both as empty strings and no
    // Authorization header.
    ASSERT_EQ(publish(&publish_website, "T", "x", "", "tilda|"), "sent");
    RecordedRequest got = only_request();
    EXPECT_EQ(got.target, "/v1/import/");
    EXPECT_EQ(got.header("Authorization"), std::nullopt);
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    EXPECT_EQ(got.body, R"({"page_data":{"text":"x","title":"T"},"project_id":"","public_key":""})");

    m_server.clear();
    answer(201, R"({"id":1})");
    // Trailing slashes on the site are dropped before the REST path is added, and extra may be a
    // JSON object with surrounding spaces instead of the pipe form.
    ASSERT_EQ(publish(&publish_website, "T", "x", m_server.base_url() + "//",
                      R"( {"type":"wordpress","username":"u","password":"p"} )"),
              "sent");
    got = only_request();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/wp-json/wp/v2/posts");
    // Basic authorization built from the username and password in extra.
    EXPECT_EQ(got.header("Authorization"), "Basic dTpw");
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    EXPECT_EQ(got.body, R"({"content":"x","status":"publish","title":"T"})");

    m_server.clear();
    // The custom endpoint keeps its query string, and the whole extra is the token, sent both as
    // Bearer and as the body's api_key.
    ASSERT_EQ(publish(&publish_website, "T", "x", m_server.base_url() + "/hook?a=1", "custom|abc"),
              "sent");
    got = only_request();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/hook?a=1");
    EXPECT_EQ(got.header("Authorization"), "Bearer custom|abc");
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    EXPECT_EQ(got.body, R"({"api_key":"custom|abc","content":"x","title":"T"})");

    // Without a token there is nothing to authorise with.
    m_server.clear();
    ASSERT_EQ(publish(&publish_website, "T", "x", m_server.base_url() + "/hook", ""), "sent");
    got = only_request();
    EXPECT_EQ(got.header("Authorization"), std::nullopt);
    EXPECT_EQ(got.body, R"({"api_key":"","content":"x","title":"T"})");
}

// A site without pretty links answers the REST path with its front page and
// names the REST root it serves in a Link header; the post goes there. The
// root may be given from the site's own root, and the scheme of the address
// is read without regard to case.
TEST_F(PublisherTest, WordPressFollowsTheRestRootTheSiteNames)
{
    // The same root as an absolute URL and as a path from the site root; both must lead to the
    // same target on this server.
    const std::string roots[] = {m_server.base_url() + "/blog/index.php?rest_route=/", "/blog/index.php?rest_route=/"};
    for (const std::string& root : roots) {
        m_server.clear();
        m_server.set_handler([&root](const RecordedRequest& request) {
            // Only the posts route under the named root succeeds; every other request gets an HTML
            // front page whose Link header names root.
            if (request.target == "/blog/index.php?rest_route=/wp/v2/posts") {
                return MockReply{.status = 201, .body = R"({"id":7,"status":"publish"})"};
            }
            return MockReply{.status = 200,
                             .body = "<!DOCTYPE html><html><body>Front page</body></html>",
                             .content_type = "text/html; charset=UTF-8",
                             .headers = {{"Link", "<" + root + ">; rel=\"https://api.w.org/\""}}};
        });
        // base_url starts with "https", so substr(5) keeps "://..." and the scheme becomes
        // upper-case HTTPS.
        const std::string site = "HTTPS" + m_server.base_url().substr(5) + "/blog/";
        ASSERT_EQ(publish(&publish_website, "T", "x", site, "wordpress|u|p"), "sent") << root;
        const auto requests = m_server.requests();
        ASSERT_EQ(requests.size(), 2u);
        // The first attempt uses the default wp-json path under /blog/, so the site's trailing
        // slash was dropped.
        EXPECT_EQ(requests[0].target, "/blog/wp-json/wp/v2/posts");
        EXPECT_EQ(requests[1].method, "POST");
        EXPECT_EQ(requests[1].header("Authorization"), "Basic dTpw");
        EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
        // The retry resends the same body.
        EXPECT_EQ(requests[1].body, requests[0].body);
        // Each post has a connection of its own, so neither is sent twice.
        EXPECT_NE(requests[0].connection, requests[1].connection);
    }
}

TEST_F(PublisherTest, WordPressWithoutACreatedPostIsAnError)
{
    const std::string site = m_server.base_url();
    // Names a REST root on the same site, which the retry then posts to.
    const std::vector<std::pair<std::string, std::string>> link_here = {{"Link", "<" + site + "/index.php?rest_route=/>; rel=\"https://api.w.org/\""}};
    const std::string page = "<html><body>Front page</body></html>";
    // Shared start of the error when no answer showed a post reaching the REST API; each case
    // appends its status details and the closing parenthesis.
    const std::string not_rest = "error: WordPress: адрес не привёл к REST API сайта (";
    struct Case {
        const char* name;
        MockReply first;
        MockReply retry;
        std::string expected;
        std::size_t requests;
    };
    // A post counts only when the JSON answer has an id. HTML, an empty 204, a 404 page and a
    // redirect are reported by status, with Location, and not followed, while a JSON 404 is an API
    // error. A Link header brings one retry at its root, whose failure is appended, but a root
    // equal to the address already tried is not retried.
    const Case cases[] = {
        {"page without a link", {.body = page, .content_type = "text/html"}, {}, not_rest + "ответ 200 OK)", 1},
        {"empty success", {.status = 204, .content_type = ""}, {}, not_rest + "ответ 204 No Content)", 1},
        {"JSON without id", {.status = 200, .body = R"({"code":"x"})"}, {},
         R"(error: WordPress: ответ 200 OK не описывает созданную запись (нет id): {"code":"x"})", 1},
        {"page not found", {.status = 404, .body = page, .content_type = "text/html"}, {},
         not_rest + "ответ 404 Not Found)", 1},
        {"route not found", {.status = 404, .body = R"({"code":"rest_no_route"})"}, {},
         R"(error: WordPress API error: {"code":"rest_no_route"})", 1},
        {"redirect",
         {.status = 301, .content_type = "", .headers = {{"Location", "https://elsewhere.example/wp-json/wp/v2/posts"}}},
         {}, not_rest + "ответ 301 Moved Permanently, Location: https://elsewhere.example/wp-json/wp/v2/posts)", 1},
        {"retry not found too", {.body = page, .content_type = "text/html", .headers = link_here},
         {.status = 404, .body = page, .content_type = "text/html"},
         not_rest + "ответ 200 OK, по ссылке сайта на REST API — ответ 404 Not Found)", 2},
        {"retry refused", {.body = page, .content_type = "text/html", .headers = link_here},
         {.status = 401, .body = R"({"code":"rest_cannot_create"})"},
         R"(error: WordPress API error: {"code":"rest_cannot_create"})", 2},
        {"root is the address already",
         {.status = 404, .body = page, .content_type = "text/html",
          .headers = {{"Link", "<" + site + "/wp-json/>; rel=\"https://api.w.org/\""}}},
         {}, not_rest + "ответ 404 Not Found)", 1},
    };
    for (const Case& c : cases) {
        m_server.clear();
        m_server.set_handler([&c](const RecordedRequest& request) {
            // The retry is recognised by its target under the root named in link_here.
            return request.target == "/index.php?rest_route=/wp/v2/posts" ? c.retry : c.first;
        });
        EXPECT_EQ(publish(&publish_website, "T", "x", site, "wordpress|u|p"), c.expected) << c.name;
        EXPECT_EQ(m_server.requests().size(), c.requests) << c.name;
    }
}

// The site's credentials never leave for a root on another host, port or
// scheme than the configured address.
TEST_F(PublisherTest, WordPressPostsOnlyToARootOnTheSameSite)
{
    // Roots that differ from the configured https address in port, in scheme or in host spelling,
    // given absolute or scheme-relative.
    const std::string elsewhere[] = {
        "https://127.0.0.1:" + std::to_string(closed_port()) + "/index.php?rest_route=/",
        "http" + m_server.base_url().substr(5) + "/index.php?rest_route=/",
        "https://localhost:" + std::to_string(m_server.port()) + "/index.php?rest_route=/",
        "//localhost:" + std::to_string(m_server.port()) + "/index.php?rest_route=/",
    };
    for (const std::string& root : elsewhere) {
        m_server.clear();
        m_server.set_handler([&root](const RecordedRequest&) {
            return MockReply{.body = "<html></html>",
                             .content_type = "text/html",
                             .headers = {{"Link", "<" + root + ">; rel=\"https://api.w.org/\""}}};
        });
        // The error names the other root, and the single recorded request is the first attempt, so
        // nothing went there.
        EXPECT_EQ(publish(&publish_website, "T", "x", m_server.base_url(), "wordpress|u|p"),
                  "error: WordPress: адрес не привёл к REST API сайта (ответ 200 OK); сайт называет свой REST API по "
                  "другому адресу: " + root);
        EXPECT_EQ(m_server.requests().size(), 1u) << root;
    }
}

TEST(WordPressRequest, KeepsEverythingButTrailingSlashes)
{
    // Only trailing slashes are stripped; a trailing space stays and becomes part of the path.
    EXPECT_EQ(wordpress_post_request("https://s.example//", "T", "x", "u", "p").url,
              "https://s.example/wp-json/wp/v2/posts");
    EXPECT_EQ(wordpress_post_request("https://s.example/ ", "T", "x", "u", "p").url,
              "https://s.example/ /wp-json/wp/v2/posts");
    // The first header carries the Basic credentials, here from a Cyrillic username and a password
    // containing a colon.
    EXPECT_EQ(wordpress_post_request("https://s.example/blog", "T", "x", "юзер", "p:w").headers[0].value,
              "Basic 0Y7Qt9C10YA6cDp3");
}

struct NoRequestCase {
    const char* name;
    Publisher publisher;
    std::string api_key;
    std::string extra;
    std::string expected;
};

TEST_F(PublisherTest, MissingValuesAndBadExtraSendNothing)
{
    // Blank means whitespace, a non-breaking space included, for tokens and extras alike. Tilda
    // needs the pipe form or JSON, and WordPress JSON needs both username and password.
    const NoRequestCase cases[] = {
        {"telegram token", &publish_telegram, "", "", "error: Telegram bot_token is empty"},
        {"telegram blank token", &publish_telegram, " \t\u00a0", "1", "error: Telegram bot_token is empty"},
        {"telegram chat", &publish_telegram, "tok", " ", "error: Telegram chat_id (extra) is empty"},
        {"max token", &publish_max, "", "1", "error: Мах bot_token is empty"},
        {"max chat", &publish_max, "tok", "", "error: Мах chat_id (extra) is empty"},
        {"vk token", &publish_vk, "\n", "1", "error: VK access_token is empty"},
        {"vk group", &publish_vk, "tok", "", "error: VK group_id (extra) is empty"},
        {"dzen token", &publish_zen, " ", "pub", "error: Дзен access_token is empty"},
        {"youtube token", &publish_youtube, "", "UC", "error: YouTube access_token is empty"},
        {"youtube channel", &publish_youtube, "tok", "", "error: YouTube channel_id (extra) is empty"},
        {"threads token", &publish_threads, "", "1", "error: Threads access_token is empty"},
        {"threads user", &publish_threads, "tok", "  ", "error: Threads user_id (extra) is empty"},
        {"tilda pipe", &publish_website, "pk", "tilda", "error: Tilda: extra формат tilda|project_id или JSON"},
        {"wordpress json", &publish_website, "https://s", R"({"type":"wordpress","username":"u"})",
         "error: WordPress: укажите username и password в extra JSON"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(publish(c.publisher, "T", "x", c.api_key, c.extra), c.expected) << c.name;
    }
    // Every case fails before sending, so the server saw no request at all.
    EXPECT_TRUE(m_server.requests().empty());
}

TEST_F(PublisherTest, OwnSiteAddressesMustBeHttps)
{
    // A plain-HTTP server shows whether any request reached it.
    MockServer plain(MockServer::Mode::Http);
    // Plain http, an address with no scheme, and an empty address are all refused for WordPress
    // and the custom endpoint.
    const std::pair<std::string, std::string> cases[] = {
        {plain.base_url(), "wordpress|u|p"},
        {"127.0.0.1:" + std::to_string(plain.port()), "wordpress|u|p"},
        {plain.base_url() + "/hook", "token"},
        {"", "token"},
        {"", "wordpress|u|p"},
    };
    for (const auto& [address, extra] : cases) {
        // extra "token" selects the custom endpoint; the pipe form selects WordPress.
        const std::string kind = extra == "token" ? "Custom API" : "WordPress";
        EXPECT_EQ(publish(&publish_website, "T", "x", address, extra),
                  "error: " + kind + " network error: only https:// addresses are accepted")
            << address;
    }
    // The refusal comes before any connection, so the plain server saw nothing.
    EXPECT_TRUE(plain.requests().empty());

    // The scheme is compared without regard to case, as the client reads it.
    answer(201, R"({"id":1})");
    const std::string upper = "HTTPS" + m_server.base_url().substr(5);
    EXPECT_EQ(publish(&publish_website, "T", "x", upper + "/hook", "token"), "sent");
    EXPECT_EQ(publish(&publish_website, "T", "x", upper, "wordpress|u|p"), "sent");
    // One request each: the custom post and the WordPress post, which counts as created because
    // the 201 carries an id.
    EXPECT_EQ(m_server.requests().size(), 2u);
}

struct NetworkCase {
    const char* name;
    Publisher publisher;
    std::string api_key;
    std::string extra;
    std::string prefix;
};

TEST_F(PublisherTest, RefusedConnectionGivesNetworkErrorWithoutTheAddress)
{
    const std::string closed = "https://127.0.0.1:" + std::to_string(closed_port());
    // Repoints every endpoint at a port where connections are refused.
    m_endpoints.point_all_at(closed);
    // For the bot platforms the token lands in the request path; WordPress and custom carry the
    // secret in their address path instead, so no error may quote the URL.
    const std::string secret = "999:SECRET-token";
    const NetworkCase cases[] = {
        {"telegram", &publish_telegram, secret, "1", "Telegram network error: "},
        {"max", &publish_max, secret, "1", "Мах network error: "},
        {"vk", &publish_vk, secret, "1", "VK network error: "},
        {"dzen", &publish_zen, secret, "", "Дзен network error: "},
        {"youtube", &publish_youtube, secret, "1", "YouTube network error: "},
        {"threads", &publish_threads, secret, "1", "Threads network error: "},
        {"tilda", &publish_website, secret, "tilda|1", "Tilda network error: "},
        {"wordpress", &publish_website, closed + "/SECRET-token", "wordpress|u|p",
         "WordPress network error: "},
        {"custom", &publish_website, closed + "/SECRET-token", "tok", "Custom API network error: "},
    };
    for (const auto& c : cases) {
        // Called directly to check the error text without the "error: " prefix that publish adds.
        const PublishOutcome outcome = run_awaitable(c.publisher("T", "x", c.api_key, c.extra, nullptr));
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_THAT(outcome.error(), StartsWith(c.prefix)) << c.name;
        EXPECT_GT(outcome.error().size(), c.prefix.size()) << c.name;
        EXPECT_THAT(outcome.error(), Not(HasSubstr("SECRET"))) << c.name << ": " << outcome.error();
        // The /bot prefix must not appear either, so the request URL is not quoted even in part.
        EXPECT_THAT(outcome.error(), Not(HasSubstr("/bot"))) << c.name;
    }
}

TEST_F(PublisherTest, HungPlatformEndsInNetworkErrorAtTheTimeLimit)
{
    m_server.set_handler([](const RecordedRequest&) { return MockReply{.hang = true}; });
    // Caps the publish at 300 ms; the 10 s bound below only catches a limit that was ignored.
    const platforms::ScopedPublishTimeout short_limit(std::chrono::milliseconds(300));
    const auto started = std::chrono::steady_clock::now();
    const std::string outcome = publish(&publish_telegram, "T", "x", "123:SECRET", "1");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_THAT(outcome, StartsWith("error: Telegram network error: "));
    EXPECT_THAT(outcome, Not(HasSubstr("SECRET")));
    // The hung request was not sent again.
    EXPECT_EQ(m_server.requests().size(), 1u);
}

}  // namespace
}  // namespace vestral
