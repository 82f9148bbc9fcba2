/*
 * Drives HttpClient against an in-process MockServer: over HTTPS, with certificates from the test
 * CA, in the fixture, and over plain HTTP in the last two tests. It checks what goes on the wire,
 * how answers, cut bodies and failures are told apart, and how reach marks whether a failed
 * request may have reached the server. Other tests cover cancellation, destroyed io_contexts,
 * per-client connection reuse and descriptor reservations. send_once makes a new client per
 * request. Tests that need reuse or concurrency write their own coroutine and run it with
 * run_awaitable.
 */
#include "backend/net/http_client.h"

#include "backend/net/form_encode.h"

#include "support/endpoints_fixture.h"
#include "support/mock_server.h"
#include "support/run_awaitable.h"
#include "support/test_ca.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <mutex>
#include <thread>

namespace vestral::net {
namespace {

namespace asio = boost::asio;
using test_support::MockReply;
using test_support::MockServer;
using test_support::RecordedRequest;
using test_support::run_awaitable;
using test_support::ScopedEndpoints;
using ::testing::HasSubstr;
using ::testing::Not;

// A new client per call means no connection is reused between calls. A client that cannot be made
// is turned into a failed Answer through never_sent, so callers get the same type either way.
Answer send_once(Request request, ClientOptions options = {})
{
    // The request and options are lambda parameters, so the coroutine frame holds its own copies.
    // Captures would dangle once the temporary lambda is gone.
    return run_awaitable([](Request request, ClientOptions options) -> asio::awaitable<Answer> {
        auto client = HttpClient::create(options);
        if (!client) {
            co_return never_sent(client.error());
        }
        co_return co_await client->send(request);
    }(std::move(request), options));
}

// A port on loopback that nothing listens on.
std::uint16_t closed_port()
{
    asio::io_context io;
    // Binding port 0 lets the system pick a free port. The acceptor closes on return, leaving that
    // port with nobody listening.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

class HttpClientTest : public ::testing::Test {
protected:
    // Trusting the test CA lets the mock server's certificate pass verification.
    void SetUp() override { m_endpoints.trust_test_ca(); }

    ScopedEndpoints m_endpoints;
    MockServer m_server{MockServer::Mode::Https};
};

TEST_F(HttpClientTest, SendsTheRequestAsGivenAndReturnsTheAnswer)
{
    m_server.set_handler([](const RecordedRequest&) {
        return MockReply{.status = 201, .body = R"({"ok":true})"};
    });
    // A colon inside the path and an encoded query must reach the server untouched.
    auto response = send_once({
        .method = "POST",
        .url = m_server.base_url() + "/bot123:secret/sendMessage?x=1&y=%20",
        .headers = {{"Content-Type", "application/json"}, {"X-Custom", "a b"}, {"Authorization", "Bearer t"}},
        .body = R"({"chat_id":"42","text":"привет"})",
    });
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 201u);
    EXPECT_EQ(response->body, R"({"ok":true})");

    auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& got = requests[0];
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/bot123:secret/sendMessage?x=1&y=%20");
    EXPECT_EQ(got.body, R"({"chat_id":"42","text":"привет"})");
    // Header lookup ignores case: "content-type" finds the Content-Type that was sent.
    EXPECT_EQ(got.header("content-type"), "application/json");
    EXPECT_EQ(got.header("X-Custom"), "a b");
    EXPECT_EQ(got.header("Authorization"), "Bearer t");
    // The client adds Content-Length for the body but no Expect, User-Agent or Accept-Encoding
    // header.
    EXPECT_EQ(got.header("Content-Length"), std::to_string(got.body.size()));
    EXPECT_EQ(got.header("Expect"), std::nullopt);
    EXPECT_EQ(got.header("User-Agent"), std::nullopt);
    EXPECT_EQ(got.header("Accept-Encoding"), std::nullopt);
    // Only what curl adds by itself joins the given headers.
    std::vector<std::string> names;
    for (const auto& [name, value] : got.headers) {
        names.push_back(name);
    }
    // Accept is the one header present that the request did not give, apart from Host and
    // Content-Length.
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("Host", "Accept", "Content-Type", "X-Custom", "Authorization",
                                                       "Content-Length"));
}

TEST_F(HttpClientTest, EmptyPostCarriesZeroLengthAndGetCarriesNoBody)
{
    auto posted = send_once({.method = "POST", .url = m_server.base_url() + "/empty"});
    ASSERT_TRUE(posted) << posted.error();
    auto fetched = send_once({.method = "GET", .url = m_server.base_url() + "/tasks?device_id=d&limit=5"});
    ASSERT_TRUE(fetched) << fetched.error();

    auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    // A POST without a body still says Content-Length 0. A GET carries neither a length nor
    // Transfer-Encoding.
    EXPECT_EQ(requests[0].header("Content-Length"), "0");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, "/tasks?device_id=d&limit=5");
    EXPECT_EQ(requests[1].header("Content-Length"), std::nullopt);
    EXPECT_EQ(requests[1].header("Transfer-Encoding"), std::nullopt);
    EXPECT_EQ(requests[1].body, "");
}

TEST_F(HttpClientTest, FormBodyArrivesEncoded)
{
    auto body = form_encode({{"owner_id", "-7"}, {"message", "a b\nc&d=é"}});
    auto response = send_once({
        .url = m_server.base_url() + "/method/wall.post",
        .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
        .body = body,
    });
    ASSERT_TRUE(response) << response.error();
    auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The encoded body goes out unchanged; é appears as its two UTF-8 bytes %C3%A9.
    EXPECT_EQ(requests[0].body, "owner_id=-7&message=a+b%0Ac%26d%3D%C3%A9");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(HttpClientTest, EveryStatusIsAnAnswer)
{
    m_server.set_handler([](const RecordedRequest&) {
        // A 503 is still an answer: the result holds the status and the body, not a failure.
        return MockReply{.status = 503, .body = "<html>down</html>", .content_type = "text/html"};
    });
    auto response = send_once({.url = m_server.base_url() + "/x"});
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 503u);
    EXPECT_EQ(response->body, "<html>down</html>");
}

TEST_F(HttpClientTest, BodyCutShortAfterTheStatusIsAnEmptyBody)
{
    m_server.set_handler([](const RecordedRequest&) {
        // Content-Length says 100 but only 9 bytes follow, so 91 remain. The status is kept, the
        // partial body is dropped and the reason goes into body_error.
        return MockReply{.raw = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 100\r\n\r\n{\"partial"};
    });
    auto response = send_once({.url = m_server.base_url() + "/x"});
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 502u);
    EXPECT_EQ(response->body, "");
    EXPECT_EQ(response->body_error, "transfer closed with 91 bytes remaining to read");

    // A whole body leaves body_error empty.
    m_server.set_handler([](const RecordedRequest&) { return MockReply{.body = "whole"}; });
    auto whole = send_once({.url = m_server.base_url() + "/x"});
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->body_error, "");
}

// A body past the client's limit ends the transfer: the status stays, the
// body is dropped, and the reason names the limit.
TEST_F(HttpClientTest, BodyPastTheLimitIsRefused)
{
    struct Case {
        const char* name;
        std::size_t limit;
        std::size_t body;
        std::string body_error;
    };
    // A body of exactly the limit passes whole, and one byte over is refused. The reason names the
    // default limit in MiB and a custom limit in bytes.
    const Case cases[] = {
        {"default limit, one byte over", k_max_answer_body, k_max_answer_body + 1,
         "the answer body exceeds the limit of 8 MiB"},
        {"default limit, exactly at it", k_max_answer_body, k_max_answer_body, ""},
        {"own limit, one byte over", 1000, 1001, "the answer body exceeds the limit of 1000 bytes"},
    };
    for (const Case& c : cases) {
        const std::string body(c.body, 'x');
        // Capturing body by reference is enough: send_once finishes before the loop moves on and
        // replaces both the handler and the string.
        m_server.set_handler([&body](const RecordedRequest&) {
            return MockReply{.status = 502, .body = body, .content_type = "text/plain"};
        });
        auto response = send_once({.url = m_server.base_url() + "/x"}, {.max_body = c.limit});
        ASSERT_TRUE(response) << c.name << ": " << response.error();
        EXPECT_EQ(response->status, 502u) << c.name;
        EXPECT_EQ(response->body_error, c.body_error) << c.name;
        // The body is kept whole when there is no error and emptied when it went past the limit.
        EXPECT_EQ(response->body.size(), c.body_error.empty() ? c.body : 0) << c.name;
    }
}

TEST_F(HttpClientTest, UntrustedCertificateFailsBeforeAnyRequest)
{
    // Clearing ca_file drops the test CA, so the handshake fails. That failure counts as never
    // sent, and the server records nothing.
    m_endpoints.set([](Endpoints& table) { table.ca_file.clear(); });
    auto response = send_once({.url = m_server.base_url() + "/bot123:secret/sendMessage"});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), "SSL certificate problem: unable to get local issuer certificate");
    EXPECT_FALSE(response.error().may_have_reached_server());
    EXPECT_TRUE(m_server.requests().empty());
}

// An answer that stops inside its header block is no answer, whatever its
// status line said, and its request may well have been carried out; one
// whose header block ended and whose body broke off is an answer that says so.
TEST_F(HttpClientTest, HeaderBlockThatBreaksOffIsNoAnswer)
{
    // Every case ends before the blank line that closes a header block, one of them after a
    // complete 100 Continue interim answer. Each must be a failure that may have reached the
    // server.
    const struct {
        const char* name;
        MockReply reply;
    } cases[] = {
        {"reset inside a field", {.raw = "HTTP/1.1 200 OK\r\nContent-Ty", .reset = true}},
        {"closed inside a field", {.raw = "HTTP/1.1 200 OK\r\nContent-Ty"}},
        {"closed after a whole field", {.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"}},
        {"closed after the status line", {.raw = "HTTP/1.1 201 Created\r\n"}},
        {"closed inside the answer after an interim one",
         {.raw = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX-A: 1\r\n"}},
    };
    for (const auto& c : cases) {
        m_server.set_handler([&c](const RecordedRequest&) { return c.reply; });
        auto response = send_once({.url = m_server.base_url() + "/x"});
        // The streamed message is built only when the assertion fails, which is when response
        // holds an answer, so response->status is read only then.
        ASSERT_FALSE(response) << c.name << ": answered with status " << response->status;
        EXPECT_FALSE(response.error().empty()) << c.name;
        EXPECT_TRUE(response.error().may_have_reached_server()) << c.name;
    }

    // Here the header block ended, so a reset inside the body still gives an answer: status 200,
    // an empty body and a reason that is not about the limit.
    m_server.set_handler([](const RecordedRequest&) {
        return MockReply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", .reset = true};
    });
    auto cut = send_once({.url = m_server.base_url() + "/x"});
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ(cut->status, 200u);
    EXPECT_EQ(cut->body, "");
    EXPECT_FALSE(cut->body_error.empty());
    EXPECT_FALSE(cut->body_past_limit);
}

// A request with effects goes out once. After a read that leaves its
// connection open, or a POST answered, a POST whose connection closes after
// the request and before any answer fails, as one that may have reached the
// server; libcurl never sends it again by itself, as it would on a reused
// connection.
TEST_F(HttpClientTest, PostWithoutAnAnswerIsNeverSentAgain)
{
    // One round runs a GET first and one a POST, both on the same client as the POST to /second.
    // That server closes the connection without answering.
    for (const char* before : {"GET", "POST"}) {
        // Clears the records of the previous round, so the counts below cover only this round.
        m_server.clear();
        m_server.set_handler([](const RecordedRequest& request) {
            return request.target == "/second" ? MockReply{.close_without_answer = true} : MockReply{.body = "ok"};
        });
        const std::string base = m_server.base_url();
        auto answers = run_awaitable([&]() -> asio::awaitable<std::pair<Answer, Answer>> {
            auto client = HttpClient::create();
            // EXPECT is used because an ASSERT expands to a plain return, which a coroutine cannot
            // hold.
            EXPECT_TRUE(client) << client.error();
            const Request first{.method = before, .url = base + "/first"};
            auto first_answer = co_await client->send(first);
            const Request second{.method = "POST", .url = base + "/second", .body = "once"};
            auto second_answer = co_await client->send(second);
            co_return std::pair{std::move(first_answer), std::move(second_answer)};
        }());
        ASSERT_TRUE(answers.first) << before << ": " << answers.first.error();
        ASSERT_FALSE(answers.second) << before;
        EXPECT_TRUE(answers.second.error().may_have_reached_server()) << before;
        const auto requests = m_server.requests();
        // Exactly two requests show the POST was not sent again. The differing connections show it
        // did not go over the one the first request left open.
        ASSERT_EQ(requests.size(), 2u) << before;
        EXPECT_EQ(requests[1].target, "/second") << before;
        EXPECT_NE(requests[0].connection, requests[1].connection) << before;
    }
}

TEST_F(HttpClientTest, UnreadableCaFileFailsCreation)
{
    m_endpoints.set([](Endpoints& table) { table.ca_file = "/nonexistent/ca.pem"; });
    auto client = HttpClient::create();
    ASSERT_FALSE(client);
    // Creation reads the CA file up front. The error gives the path and the system message.
    EXPECT_EQ(client.error(), "cannot read the CA file /nonexistent/ca.pem: No such file or directory");
}

TEST_F(HttpClientTest, FailuresBeforeAnAnswerNeverNameTheAddress)
{
    // Every connection is closed without an answer, so the one reachable URL gets an empty reply.
    m_server.set_handler([](const RecordedRequest&) { return MockReply{.close_without_answer = true}; });
    struct Case {
        std::string url;
        std::string expected_part;
        Reach reach;  // whether the request may have reached the server
    };
    const std::string path = "/bot123:secret/sendMessage?chat_id=9";
    // The rows are a closed port, an empty reply, an unsupported scheme, a port out of range,
    // credentials with no host and an empty URL. Only the empty reply may have reached the server.
    const Case cases[] = {
        {"https://127.0.0.1:" + std::to_string(closed_port()) + path, "Couldn't connect to server", Reach::NeverSent},
        {m_server.base_url() + path, "Empty reply from server", Reach::MayHaveReachedServer},
        {"ftp://127.0.0.1" + path, "not supported", Reach::NeverSent},
        {"https://127.0.0.1:99999" + path, "URL using bad/illegal format", Reach::NeverSent},
        {"https://bot123:secret@" + path, "URL using bad/illegal format", Reach::NeverSent},
        {"", "URL using bad/illegal format or missing URL", Reach::NeverSent},
    };
    for (const Case& c : cases) {
        auto response = send_once({.url = c.url});
        ASSERT_FALSE(response) << c.url;
        EXPECT_THAT(response.error(), HasSubstr(c.expected_part)) << c.url;
        // "secret" sits both in the path and in the credentials of one URL, so this covers both.
        EXPECT_THAT(response.error(), Not(HasSubstr("secret")));
        EXPECT_THAT(response.error(), Not(HasSubstr("sendMessage")));
        EXPECT_EQ(response.error().reach(), c.reach) << c.url;
    }
}

TEST_F(HttpClientTest, TimeOutEndsAHungRequest)
{
    m_server.set_handler([](const RecordedRequest&) { return MockReply{.hang = true}; });
    auto started = std::chrono::steady_clock::now();
    // The server never answers, so only the 300 ms limit can end the request. Elapsed time must
    // reach that limit but stay well under 5 s.
    auto response = send_once({.url = m_server.base_url() + "/hang"}, {.timeout = std::chrono::milliseconds(300)});
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(response);
    // On a busy machine the limit may already strike during the handshake,
    // which curl words differently.
    EXPECT_THAT(response.error(), ::testing::AnyOf(HasSubstr("timed out after"), HasSubstr("SSL connection timeout")));
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// Requests that wait must not hold the runtime's threads: with two workers and
// more hung requests than workers, the other requests still complete.
TEST_F(HttpClientTest, WaitingRequestsDoNotHoldWorkers)
{
    // A second server that never answers. The fixture server echoes each body after 20 ms.
    auto hung_server = std::make_unique<MockServer>(MockServer::Mode::Https);
    hung_server->set_handler([](const RecordedRequest&) { return MockReply{.hang = true}; });
    m_server.set_handler([](const RecordedRequest& request) {
        return MockReply{.body = request.body, .delay = std::chrono::milliseconds(20)};
    });
    constexpr int k_hung = 4;
    constexpr int k_quick = 40;

    // Shared with the spawned tasks, which may outlive the test's own task
    // when something goes wrong.
    struct Outcome {
        std::mutex mutex;
        std::vector<Result<Response>> quick;
        std::vector<Result<Response>> hung;
        std::size_t count(const std::vector<Result<Response>>& which)
        {
            std::lock_guard lock(mutex);
            return which.size();
        }
    };
    // The shared_ptr keeps the outcome alive in the detached tasks, even if this coroutine ends
    // first.
    auto shared = std::make_shared<Outcome>();
    const std::string hung_url = hung_server->base_url() + "/hang";
    const std::string quick_url = m_server.base_url() + "/q";

    run_awaitable([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor);
        // One 20 s deadline bounds every wait, so the test ends even when a count is never
        // reached.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Polls on a 10 ms timer, suspending rather than blocking, so the executor stays free for
        // the spawned tasks.
        auto wait_until = [&](auto done) -> asio::awaitable<void> {
            while (!done() && std::chrono::steady_clock::now() < deadline) {
                timer.expires_after(std::chrono::milliseconds(10));
                co_await timer.async_wait(asio::use_awaitable);
            }
        };

        for (int i = 0; i < k_hung; ++i) {
            asio::co_spawn(
                executor,
                // Parameters, not captures: the lambda object is gone once
                // the task is spawned.
                [](std::shared_ptr<Outcome> shared, std::string url) -> asio::awaitable<void> {
                    // A 60 s timeout keeps these requests open until the hung server is destroyed.
                    auto client = HttpClient::create({.timeout = std::chrono::seconds(60)});
                    Request request{.url = url};
                    auto result = co_await client->send(request);
                    std::lock_guard lock(shared->mutex);
                    shared->hung.push_back(std::move(result));
                }(shared, hung_url),
                asio::detached);
        }
        // The quick requests start only after all four hung requests are at the server, so they
        // really are waiting.
        co_await wait_until([&] { return hung_server->requests().size() == k_hung; });
        for (int i = 0; i < k_quick; ++i) {
            asio::co_spawn(
                executor,
                [](std::shared_ptr<Outcome> shared, std::string url, int i) -> asio::awaitable<void> {
                    auto client = HttpClient::create();
                    // Each quick request sends its index, so every body is distinct.
                    Request request{.url = url, .body = std::to_string(i)};
                    auto result = co_await client->send(request);
                    std::lock_guard lock(shared->mutex);
                    shared->quick.push_back(std::move(result));
                }(shared, quick_url, i),
                asio::detached);
        }
        co_await wait_until([&] { return shared->count(shared->quick) == k_quick; });
        // No hung request may finish while the quick ones are completing.
        EXPECT_EQ(shared->count(shared->hung), 0u);
        // Stopping the server drops its hung connections, which ends those
        // requests as failures.
        hung_server.reset();
        co_await wait_until([&] { return shared->count(shared->hung) == k_hung; });
    }());

    std::lock_guard lock(shared->mutex);
    Outcome& outcome = *shared;
    ASSERT_EQ(outcome.quick.size(), static_cast<std::size_t>(k_quick));
    std::vector<std::string> bodies;
    for (const auto& result : outcome.quick) {
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->status, 200u);
        bodies.push_back(result->body);
    }
    // Sorting and then checking unique finds no repeated body, so no answer was delivered twice.
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(std::unique(bodies.begin(), bodies.end()), bodies.end());
    ASSERT_EQ(outcome.hung.size(), static_cast<std::size_t>(k_hung));
    // Destroying the server must end each hung request as a failure, not as an answer.
    for (const auto& result : outcome.hung) {
        EXPECT_FALSE(result);
    }
}

TEST_F(HttpClientTest, CancellingTheAwaitingTaskEndsTheRequest)
{
    using namespace asio::experimental::awaitable_operators;
    m_server.set_handler([](const RecordedRequest&) { return MockReply{.hang = true}; });
    auto started = std::chrono::steady_clock::now();
    bool timer_won = run_awaitable([&]() -> asio::awaitable<bool> {
        auto client = HttpClient::create({.timeout = std::chrono::seconds(60)});
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
        Request request{.url = m_server.base_url() + "/hang"};
        auto winner = co_await (client->send(request) ||
                                timer.async_wait(asio::use_awaitable));
        co_return winner.index() == 1;
    }());
    EXPECT_TRUE(timer_won);
    // Finishing well under 5 s shows the cancelled send ended at once rather than running to its
    // 60 s timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// A program that stops its runtime while a request is open destroys the
// io_context; the awaiting task goes with it and the answer that comes later
// must not reach the dead context.
TEST_F(HttpClientTest, DestroyedContextDropsTheAwaitingTask)
{
    auto hung_server = std::make_unique<MockServer>(MockServer::Mode::Https);
    hung_server->set_handler([](const RecordedRequest&) { return MockReply{.hang = true}; });
    // After the move, only the coroutine frame owns task_alive, so watch expires exactly when the
    // frame is destroyed.
    auto task_alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = task_alive;
    bool resumed = false;
    {
        asio::io_context io;
        asio::co_spawn(
            io,
            []([[maybe_unused]] std::shared_ptr<int> keep, std::string url, bool* resumed) -> asio::awaitable<void> {
                auto client = HttpClient::create({.timeout = std::chrono::seconds(60)});
                Request request{.url = url};
                co_await client->send(request);
                *resumed = true;
            }(std::move(task_alive), hung_server->base_url() + "/hang", &resumed),
            asio::detached);
        std::thread runner([&io] { io.run(); });
        // The request is at the server before the stop. The stopped context still holds the
        // suspended frame, so watch has not yet expired at 948.
        EXPECT_TRUE(hung_server->wait_for_requests(1));
        io.stop();
        runner.join();
        EXPECT_FALSE(watch.expired());
    }
    // Destroying the io_context destroyed the suspended frame with it.
    EXPECT_TRUE(watch.expired());
    // The hung connection now ends; the engine finds nobody to answer.
    hung_server.reset();
    // Gives the engine time to finish the ended transfer. Its result must not resume the destroyed
    // frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(resumed);

    // The engine goes on serving others.
    auto response = send_once({.url = m_server.base_url() + "/after"});
    ASSERT_TRUE(response) << response.error();
}

// A program may stop and destroy its runtime as soon as the awaiting task has
// its answer, while the engine thread is still finishing the hand-over.
TEST_F(HttpClientTest, ContextDestroyedRightAfterTheAnswer)
{
    const std::string url = m_server.base_url() + "/quick";
    // 200 rounds give the hand-over race many chances to show.
    for (int round = 0; round < 200; ++round) {
        // These live outside the io_context's block, so the pointers handed to the task outlive
        // the context.
        std::mutex mutex;
        std::condition_variable answered;
        std::optional<Result<Response>> outcome;
        {
            asio::io_context io;
            asio::co_spawn(
                io,
                [](std::string url, std::mutex* mutex, std::condition_variable* answered,
                   std::optional<Result<Response>>* outcome) -> asio::awaitable<void> {
                    auto client = HttpClient::create();
                    Request request{.url = url};
                    auto result = co_await client->send(request);
                    std::lock_guard lock(*mutex);
                    *outcome = std::move(result);
                    answered->notify_one();
                }(url, &mutex, &answered, &outcome),
                asio::detached);
            std::thread runner([&io] { io.run(); });
            {
                std::unique_lock lock(mutex);
                // Waits up to 10 s for the answer, then stops and destroys the context at once,
                // while the engine may still be finishing.
                ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(10), [&] { return outcome.has_value(); }));
            }
            io.stop();
            runner.join();
        }
        ASSERT_TRUE(*outcome) << outcome->error();
    }
}

TEST_F(HttpClientTest, ConnectionsAreKeptPerClientOnly)
{
    auto connections = run_awaitable([&]() -> asio::awaitable<std::vector<std::size_t>> {
        auto first = HttpClient::create();
        auto second = HttpClient::create();
        Request request{.method = "GET", .url = m_server.base_url() + "/c"};
        // The clients are used in the order first, first, second, first, second. Each client
        // should reuse only its own connection.
        for (auto* client : {&*first, &*first, &*second, &*first, &*second}) {
            auto result = co_await client->send(request);
            EXPECT_TRUE(result) << result.error();
        }
        // Two open connections while both clients live: one per client, none shared.
        EXPECT_EQ(m_server.open_connections(), 2u);
        std::vector<std::size_t> seen;
        for (const auto& request : m_server.requests()) {
            seen.push_back(request.connection);
        }
        co_return seen;
    }());
    ASSERT_EQ(connections.size(), 5u);
    EXPECT_EQ(connections[0], connections[1]);
    EXPECT_EQ(connections[0], connections[3]);
    EXPECT_NE(connections[0], connections[2]);
    EXPECT_EQ(connections[2], connections[4]);

    // The clients' connections close with them.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (m_server.open_connections() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(m_server.open_connections(), 0u);

    // A new client after the others are gone opens its own connection.
    auto again = send_once({.method = "GET", .url = m_server.base_url() + "/c"});
    ASSERT_TRUE(again) << again.error();
    auto all = m_server.requests();
    ASSERT_EQ(all.size(), 6u);
    // The new client neither reuses a connection from the old clients nor shares one with them.
    EXPECT_NE(all[5].connection, connections[0]);
    EXPECT_NE(all[5].connection, connections[2]);
}

// Clients made with a reservation draw its descriptors one at a time: a
// second client while the first lives has none (the budget behind it is
// spent), and once the last of them is gone (its connection cache closed on
// the engine thread) and the reservation let go, the budget has nothing in
// use.
TEST_F(HttpClientTest, ClientsDrawOnTheReservationGiven)
{
    DescriptorBudget budget(k_transfer_descriptors, 0);
    auto reservation = budget.reserve_transfer();
    ASSERT_TRUE(reservation);
    const Request request{.url = m_server.base_url() + "/x"};
    {
        // The first client takes the reservation's descriptors. A second client made while the
        // first lives fails with k_no_descriptors_left.
        auto first = HttpClient::create({.reservation = reservation});
        ASSERT_TRUE(first) << first.error();
        auto second = HttpClient::create({.reservation = reservation});
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), k_no_descriptors_left);
        auto answer = run_awaitable(first->send(request));
        ASSERT_TRUE(answer) << answer.error();
    }
    // Release happens on the engine thread, so in_use is polled for up to a second after the
    // reservation is dropped.
    reservation.reset();
    for (int wait = 0; wait < 100 && budget.in_use() != 0; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(budget.in_use(), 0u);
}

// A request on a connection of its own gives its descriptors back with its
// answer, so the publication's next client finds them in the reservation
// while the first client still lives; a read keeps them for the connection
// it leaves open until its client's cache is closed.
TEST_F(HttpClientTest, PostGivesItsDescriptorsBackWithItsAnswer)
{
    DescriptorBudget budget(k_transfer_descriptors, 0);
    auto reservation = budget.reserve_transfer();
    ASSERT_TRUE(reservation);
    // The POST round's clients are destroyed before the GET round starts. After the POST's answer
    // the reservation has room again. After the GET, the connection it left open still holds the
    // descriptors.
    for (const char* method : {"POST", "GET"}) {
        auto first = HttpClient::create({.reservation = reservation});
        ASSERT_TRUE(first) << method << ": " << first.error();
        const Request request{.method = method, .url = m_server.base_url() + "/x"};
        auto answer = run_awaitable(first->send(request));
        ASSERT_TRUE(answer) << method << ": " << answer.error();
        auto second = HttpClient::create({.reservation = reservation});
        if (std::string_view(method) == "POST") {
            EXPECT_TRUE(second) << second.error();
        } else {
            ASSERT_FALSE(second);
            EXPECT_EQ(second.error(), k_no_descriptors_left);
        }
    }
    reservation.reset();
    for (int wait = 0; wait < 100 && budget.in_use() != 0; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(budget.in_use(), 0u);
}

TEST_F(HttpClientTest, HeaderWithALineBreakIsRefused)
{
    // A header value holding CR LF is refused before anything is sent. The error names the header
    // but not its value.
    auto response = send_once({
        .url = m_server.base_url() + "/x",
        .headers = {{"Authorization", "Bearer t\r\nX-Injected: 1"}},
    });
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), "the value of the request header Authorization holds a line break");
    EXPECT_TRUE(m_server.requests().empty());
}

// Sets proxy variables for one test and puts the old values back. Each test
// runs in a process of its own under ctest, and no request is in flight while
// the variables change.
class ScopedProxyEnvironment {
public:
    explicit ScopedProxyEnvironment(std::vector<std::pair<std::string, std::string>> values)
    {
        // Every lower- and upper-case proxy variable listed is saved and cleared, so only the
        // values given here shape routing.
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTPS_PROXY", "ALL_PROXY",
                                 "NO_PROXY"}) {
            const char* old = std::getenv(name);
            // A nullopt marks a variable that was unset, so the destructor unsets it instead of
            // setting it to empty.
            m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            unsetenv(name);
        }
        for (const auto& [name, value] : values) {
            setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedProxyEnvironment()
    {
        for (const auto& [name, value] : m_saved) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST(HttpClientProxy, ProxiesComeFromTheEnvironment)
{
    // A plain HTTP proxy that refuses CONNECT with 403 and answers any forwarded request itself.
    MockServer proxy(MockServer::Mode::Http);
    proxy.set_handler([](const RecordedRequest& request) {
        if (request.method == "CONNECT") {
            return MockReply{.status = 403, .content_type = ""};
        }
        return MockReply{.body = "via proxy"};
    });
    MockServer direct(MockServer::Mode::Http);
    direct.set_handler([](const RecordedRequest&) { return MockReply{.body = "direct"}; });
    // Nothing listens at the destinations that only the proxy is meant to see.
    const std::string unreachable = "127.0.0.1:" + std::to_string(closed_port());

    {
        ScopedProxyEnvironment environment({{"http_proxy", proxy.base_url()}});
        // With http_proxy set, the GET goes to the proxy in absolute form, even though nothing
        // listens at the destination.
        auto response = send_once({.method = "GET", .url = "http://" + unreachable + "/path?q=1"});
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->body, "via proxy");
    }
    {
        // A refused tunnel is a failure before an answer, not the proxy's
        // status as the server's.
        ScopedProxyEnvironment environment({{"https_proxy", proxy.base_url()}});
        auto response = send_once({.url = "https://" + unreachable + "/bot123:secret/x"});
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error(), "CONNECT tunnel failed, response 403");
    }
    {
        ScopedProxyEnvironment environment({{"all_proxy", proxy.base_url()}, {"no_proxy", "127.0.0.1"}});
        auto response = send_once({.url = direct.base_url() + "/x"});
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->body, "direct");
    }

    auto seen = proxy.requests();
    // The proxy saw only the forwarded GET and the CONNECT. The CONNECT target is host and port
    // alone, so the path never reached the proxy.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "http://" + unreachable + "/path?q=1");
    EXPECT_EQ(seen[1].method, "CONNECT");
    EXPECT_EQ(seen[1].target, unreachable);
}

TEST(HttpClientPlain, SpeaksPlainHttpToo)
{
    // The same client without TLS: a plain HTTP server answers.
    MockServer server(MockServer::Mode::Http);
    server.set_handler([](const RecordedRequest&) { return MockReply{.body = "plain"}; });
    auto response = send_once({.url = server.base_url() + "/wp-json/wp/v2/posts"});
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->body, "plain");
}

}  // namespace
}  // namespace vestral::net
