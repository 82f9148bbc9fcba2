// The local agent over real sockets: the route table and its rejections, the
// cross-origin headers on replies, the Host check, body limits, keep-alive,
// unreadable requests, connection time limits, the cap and the descriptor
// budget, caching, and the UI files.

#include "backend/base/action_log.h"
#include "backend/runtime/blocking.h"
#include "backend/runtime/descriptor_budget.h"
#include "backend/runtime/named_task.h"
#include "backend/runtime/panic_hook.h"
#include "backend/runtime/runtime.h"
#include "backend/security_service/secret_store.h"
#include "backend/webhook/connection_table.h"
#include "backend/webhook/local_agent.h"
#include "backend/webhook/reply_writer.h"
#include "backend/webhook/server.h"
#include "backend/webhook/ui_files.h"
#include "support/agent_client.h"
#include "support/agent_harness.h"
#include "support/endpoints_fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace vestral {
namespace {

using test_support::AddHost;
using test_support::AgentHarness;
using test_support::HarnessOptions;
using test_support::Headers;
using test_support::HttpConnection;
using test_support::HttpReply;

// Parent folders are created so that nested files such as img/logo.svg can be written. Binary mode
// keeps bytes like \x01\x02 as they are.
void write_file(const std::filesystem::path& file, std::string_view bytes)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Each test gets an in-memory secret store, a temporary home whose log the tests read, and a
// capture of the lines printed to the console.
class AgentServerTest : public ::testing::Test {
protected:
    // The store is set before any harness starts, so key routes such as POST /key work on a store
    // held in memory.
    void SetUp() override { set_secret_store(make_memory_store()); }

    // log_text() returns the agent's log and path() is the base for UI folders. Several tests
    // expect the log to be empty when no handler ran.
    test_support::TempHome m_home;
    // lines() returns what the agent printed, such as the start banner and the notice when the
    // connection cap is reached.
    test_support::ConsoleCapture m_console;
};

TEST_F(AgentServerTest, RouteTableAndRejections)
{
    AgentHarness agent;
    struct Case {
        const char* method;
        const char* target;
        Headers headers;
        std::string body;
        unsigned status;
        std::string reply;
    };
    // The body of every 405, whether the path is unknown or the method is wrong.
    const std::string not_allowed = "HTTP method not allowed";
    // A parse failure gives this prefix plus the parser's message with line and column; "{}" sent
    // to /publish, for example, stops at column 2 on publish_id.
    const std::string bad_body = "Request body deserialize error: ";
    const std::string health = R"({"status":"ok"})";
    // Routes match the raw target: /health matches its subpaths and a query, but not /Health or an
    // escaped letter. Any other GET to an unknown path is 404 with no body, and a path known to
    // another method or any other method is 405. OPTIONS with no Origin is routed like any method.
    // The content type is checked (415) before the body is parsed (400). Positional arrays and
    // extra fields are accepted, and duplicate fields are refused. The platform in /channels/next/
    // is lowercased but not decoded.
    const Case cases[] = {
        {"GET", "/health", {}, "", 200, health},
        {"GET", "/health/x", {}, "", 200, health},
        {"GET", "/health/?q=1", {}, "", 200, health},
        {"GET", "/Health", {}, "", 404, ""},
        {"GET", "/heal%74h", {}, "", 404, ""},
        {"GET", "/", {}, "", 404, ""},
        {"GET", "/channels/x", {}, "", 404, ""},
        {"GET", "/channels/next/", {}, "", 404, ""},
        {"GET", "/channels//", {}, "", 404, ""},
        {"GET", "/key/telegram_1/x", {}, "", 405, not_allowed},
        {"GET", "/publish", {}, "", 405, not_allowed},
        {"GET", "/key", {}, "", 405, not_allowed},
        {"GET", "/key/", {}, "", 405, not_allowed},
        {"POST", "/nowhere", {}, "", 405, not_allowed},
        {"PUT", "/key/telegram_1", {}, "", 405, not_allowed},
        {"OPTIONS", "/status", {}, "", 405, not_allowed},
        {"POST", "/agent/register/x", {}, "", 405, not_allowed},
        {"POST", "/publish", {{"Content-Type", "text/plain"}}, "{}", 415,
         "The request's content-type is not supported"},
        {"POST", "/publish", {{"Content-Type", "application/json; charset=utf-8"}}, "{}", 400,
         bad_body + "missing field `publish_id` at line 1 column 2"},
        {"POST", "/publish", {{"Content-Type", "APPLICATION/JSON"}}, "{}", 400,
         bad_body + "missing field `publish_id` at line 1 column 2"},
        {"POST", "/publish", {}, R"({"publish_id":"p","title":"t","text":"x"})", 400,
         bad_body + "missing field `platforms` at line 1 column 41"},
        {"POST", "/publish", {}, "", 400, bad_body + "EOF while parsing a value at line 1 column 0"},
        {"POST", "/publish", {}, R"({"publish_id":"a","title":"t","text":"x","platforms":[]} {})", 400,
         bad_body + "trailing characters at line 1 column 58"},
        {"POST", "/publish", {}, R"(["p","t","x",null,null,[]])", 400,
         bad_body + "invalid length 6, expected struct PublishRequest with 7 elements at line 1 column 26"},
        {"POST", "/publish", {}, "42", 400,
         bad_body + "invalid type: integer `42`, expected struct PublishRequest at line 1 column 2"},
        {"POST", "/session/x", {}, "[]", 400,
         bad_body + "invalid length 0, expected struct SessionBody with 1 element at line 1 column 2"},
        {"POST", "/key/telegram_1", {}, R"({"platform":"telegram"})", 400,
         bad_body + "missing field `api_key` at line 1 column 23"},
        {"POST", "/auth/login", {}, R"({"email":"a@b.c"})", 400,
         bad_body + "missing field `password` at line 1 column 17"},
        {"POST", "/client-log", {}, "[]", 400,
         bad_body + "invalid length 0, expected struct ClientLogBody with 2 elements at line 1 column 2"},
        {"POST", "/client-log", {}, R"({"message":"a","message":"b"})", 400,
         bad_body + "duplicate field `message` at line 1 column 24"},
        {"POST", "/client-log", {}, R"({"message":"hi","extra":1})", 200, health},
        {"POST", "/client-log/", {}, R"(["hi"])", 200, health},
        {"GET", "/channels/next/%20Telegram", {}, "", 200,
         R"({"next_index":1,"platform":"%20telegram","platform_key":"%20telegram_1","status":"ok"})"},
        {"GET", "/channels/next/Telegram/", {}, "", 200,
         R"({"next_index":1,"platform":"telegram","platform_key":"telegram_1","status":"ok"})"},
        {"GET", "/channels", {}, "", 200, R"({"channels":[],"status":"ok"})"},
    };
    for (const auto& c : cases) {
        const HttpReply reply = agent.request(c.method, c.target, c.headers, c.body);
        const std::string name = std::string(c.method) + " " + c.target + " " + c.body;
        EXPECT_EQ(reply.status, c.status) << name;
        EXPECT_EQ(reply.body, c.reply) << name;
        // An empty body means no Content-Type at all. Successful JSON replies are
        // application/json, and every error text is plain UTF-8.
        if (c.reply.empty()) {
            EXPECT_FALSE(reply.header("Content-Type")) << name;
        } else if (c.status == 200) {
            EXPECT_EQ(reply.header("Content-Type"), "application/json") << name;
        } else {
            EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8") << name;
        }
    }
}

TEST_F(AgentServerTest, HeadIsNotGet)
{
    AgentHarness agent;
    HttpConnection connection(agent.port());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(agent.port()) + "\r\n";
    // HEAD is not served as GET: it gets 405, and the connection stays usable.
    connection.send("HEAD /health HTTP/1.1\r\n" + host + "\r\n");
    const HttpReply head = connection.read_reply(true);
    EXPECT_EQ(head.status, 405);
    EXPECT_EQ(head.body, "");
    // No body was sent after the header, so the connection carries the next request.
    connection.send("GET /health HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_EQ(connection.read_reply().body, R"({"status":"ok"})");
}

TEST_F(AgentServerTest, CrossOriginRepliesCarryTheGrantedOrigin)
{
    AgentHarness agent;
    const Headers shell = {{"Origin", "shell://localhost"}};

    // A successful reply to the shell origin grants that origin.
    const HttpReply logged = agent.post("/client-log", R"({"message":"from the window"})", shell);
    EXPECT_EQ(logged.status, 200);
    EXPECT_EQ(logged.header("Access-Control-Allow-Origin"), "shell://localhost");

    // A rejection from the route table grants it as well, so the window can read the error.
    const HttpReply rejected = agent.request("PUT", "/key/x", shell);
    EXPECT_EQ(rejected.status, 405);
    EXPECT_EQ(rejected.header("Access-Control-Allow-Origin"), "shell://localhost");

    // So does a body parse error.
    const HttpReply bad_body = agent.post("/client-log", "{", shell);
    EXPECT_EQ(bad_body.status, 400);
    EXPECT_EQ(bad_body.header("Access-Control-Allow-Origin"), "shell://localhost");

    // A shell-origin preflight is answered by the agent itself with 200 and an empty body.
    const HttpReply preflight = agent.request(
        "OPTIONS", "/publish",
        {{"Origin", "shell://localhost"}, {"Access-Control-Request-Method", "POST"},
         {"Access-Control-Request-Headers", "content-type"}});
    EXPECT_EQ(preflight.status, 200);
    EXPECT_EQ(preflight.body, "");
    EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "GET, POST, DELETE");
    EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "content-type");

    // A request from the agent's own origin passes but gets no allow-origin header.
    const HttpReply same_origin =
        agent.get("/health", {{"Origin", "http://127.0.0.1:" + std::to_string(agent.port())}});
    EXPECT_EQ(same_origin.status, 200);
    EXPECT_FALSE(same_origin.header("Access-Control-Allow-Origin"));

    const HttpReply plain = agent.get("/health");
    EXPECT_FALSE(plain.header("Access-Control-Allow-Origin"));

    // A foreign page is refused before any handler runs: nothing is logged.
    const HttpReply foreign = agent.post("/client-log", R"({"message":"forged"})", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(foreign.body, "CORS request forbidden: origin not allowed");
    EXPECT_FALSE(foreign.header("Access-Control-Allow-Origin"));
    // The foreign POST never reached /client-log, while the shell origin's message was logged with
    // the "ui[info]: " prefix.
    EXPECT_EQ(m_home.log_text().find("forged"), std::string::npos);
    EXPECT_NE(m_home.log_text().find("ui[info]: from the window"), std::string::npos);
}

TEST_F(AgentServerTest, HostHeaderMustNameTheAgent)
{
    AgentHarness agent;
    const std::string port = std::to_string(agent.port());

    // AddHost::No keeps the harness from adding its own Host, so the header given here is the only
    // one sent.
    const HttpReply rebound = agent.request("GET", "/health", {{"Host", "evil.example:" + port}}, "", AddHost::No);
    EXPECT_EQ(rebound.status, 403);
    EXPECT_EQ(rebound.body, "Host not allowed");
    EXPECT_EQ(rebound.header("Content-Type"), "text/plain; charset=utf-8");

    // Refused before the cross-origin layer, even for the granted origin.
    const HttpReply preflight = agent.request(
        "OPTIONS", "/publish",
        {{"Host", "evil.example"}, {"Origin", "shell://localhost"}, {"Access-Control-Request-Method", "POST"}}, "",
        AddHost::No);
    EXPECT_EQ(preflight.status, 403);
    EXPECT_EQ(preflight.body, "Host not allowed");

    // Both localhost forms, with and without the port, are accepted.
    EXPECT_EQ(agent.request("GET", "/health", {{"Host", "localhost:" + port}}, "", AddHost::No).status, 200);
    EXPECT_EQ(agent.request("GET", "/health", {{"Host", "localhost"}}, "", AddHost::No).status, 200);

    // An HTTP/1.0 request with no Host at all is refused too: a missing Host never passes.
    HttpConnection old_client(agent.port());
    old_client.send("GET /health HTTP/1.0\r\n\r\n");
    const HttpReply without_host = old_client.read_reply();
    EXPECT_EQ(without_host.status, 403);
    EXPECT_EQ(without_host.body, "Host not allowed");
}

TEST_F(AgentServerTest, OversizedBodiesAreRefusedUnread)
{
    AgentHarness agent;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(agent.port()) + "\r\n";

    HttpConnection announced(agent.port());
    // The declared length is one byte over k_max_request_body, so the 413 comes from the header
    // alone, before any body byte is sent. The reply still grants the shell origin, and the server
    // then closes the connection.
    announced.send("POST /publish HTTP/1.1\r\n" + host + "Origin: shell://localhost\r\nContent-Length: " +
                   std::to_string(k_max_request_body + 1) + "\r\n\r\n");
    const HttpReply refused = announced.read_reply();
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.body, "Request body too large");
    EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), "shell://localhost");
    EXPECT_TRUE(announced.closed_by_server());

    // A chunked body is cut off once it grows past the limit.
    HttpConnection chunked(agent.port());
    chunked.send("POST /client-log HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n");
    // Pieces of 1 MiB each go out as one chunk. The loop runs while the total sent is at most the
    // limit, so it sends one chunk more than the whole pieces that fit. The sum therefore always
    // passes the limit, and no final zero chunk is needed.
    const std::string piece(1024 * 1024, 'a');
    char size_line[32];
    // For 1,048,576 bytes the size line reads "100000" followed by CRLF.
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    for (std::uint64_t sent = 0; sent <= k_max_request_body; sent += piece.size()) {
        chunked.send(size_line + piece + "\r\n");
    }
    const HttpReply cut = chunked.read_reply();
    EXPECT_EQ(cut.status, 413);
    EXPECT_EQ(cut.body, "Request body too large");
}

// A client that sends its whole body before it reads (as the web view does)
// still gets the 413: the agent reads on and drops the rest, instead of
// closing on unread bytes, which resets the connection under the client.
TEST_F(AgentServerTest, ClientStillSendingARefusedBodyReadsThe413)
{
    AgentHarness agent;
    // This declared length is refused as too large, yet the client goes on writing all of it
    // before reading.
    constexpr std::size_t k_body = 40u * 1000 * 1000;
    HttpConnection sender(agent.port());
    sender.send("POST /publish HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(agent.port()) +
                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(k_body) + "\r\n\r\n");
    const std::string piece(256 * 1024, 'a');
    std::size_t sent = 0;
    try {
        // The last piece is cut to what remains: 152 full pieces of 262,144 bytes make 39,845,888,
        // and a 153rd piece carries the last 154,112.
        for (; sent < k_body; sent += piece.size()) {
            sender.send(std::string_view(piece).substr(0, std::min(piece.size(), k_body - sent)));
        }
    } catch (const std::exception& error) {
        ADD_FAILURE() << "the agent dropped the connection after " << sent << " bytes: " << error.what();
    }
    const HttpReply refused = sender.read_reply();
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.body, "Request body too large");
}

TEST_F(AgentServerTest, BodyThatBreaksOffIsAReadError)
{
    AgentHarness agent;
    HttpConnection connection(agent.port());
    // 40 bytes are declared but only the 11 of {"message": are sent.
    connection.send("POST /client-log HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(agent.port()) +
                    "\r\nContent-Length: 40\r\n\r\n{\"message\":");
    // Closing the sending half makes the agent meet end of stream mid-body. The answer is a read
    // error, not a parse error, and the empty log shows that no handler ran.
    connection.shutdown_send();
    const HttpReply reply = connection.read_reply();
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "Request body read error: partial message");
    EXPECT_EQ(m_home.log_text(), "");
}

TEST_F(AgentServerTest, KeepAliveAndContinue)
{
    AgentHarness agent;
    HttpConnection connection(agent.port());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(agent.port()) + "\r\n";
    const std::string body = R"({"message":"one"})";
    // "Expect: 100-continue" makes the agent send an interim 100 before the body is sent. The same
    // connection then carries a second request, and "Connection: close" on a third makes the agent
    // close after replying.
    connection.send("POST /client-log HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n");
    EXPECT_EQ(connection.read_reply().status, 100);
    connection.send(body);
    EXPECT_EQ(connection.read_reply().status, 200);
    connection.send("GET /health HTTP/1.1\r\n" + host + "\r\n");
    const HttpReply second = connection.read_reply();
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, R"({"status":"ok"})");
    connection.send("GET /health HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    EXPECT_EQ(connection.read_reply().status, 200);
    EXPECT_TRUE(connection.closed_by_server());
}

// A body in a coding the agent cannot decode must never be read as the next
// request: here it is a whole key save, which must not happen.
TEST_F(AgentServerTest, TransferCodingsOtherThanChunkedAloneAreRefused)
{
    AgentHarness agent;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(agent.port()) + "\r\n";
    // The value "smuggled" is searched for afterwards to prove that no key was saved.
    const std::string key = R"({"platform":"telegram_1","api_key":"smuggled","extra":"1"})";
    // A complete POST /key request, sent where the outer request's body would be.
    const std::string inner = "POST /key HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(key.size()) + "\r\n\r\n" + key;
    // Each coding is refused unless it is a lone chunked. That covers identity, a name that merely
    // contains chunked, chunked paired with another coding in either order, and an empty value.
    // The CRLF in one entry adds a second Transfer-Encoding header line.
    const std::string codings[] = {"gzip", "identity", "xchunked", "chunked, gzip", "gzip, chunked",
                                   "gzip\r\nTransfer-Encoding: chunked", ""};
    for (const std::string& coding : codings) {
        HttpConnection connection(agent.port());
        connection.send("POST /client-log HTTP/1.1\r\n" + host + "Transfer-Encoding: " + coding + "\r\n\r\n" + inner);
        const HttpReply reply = connection.read_reply();
        EXPECT_EQ(reply.status, 400) << coding;
        EXPECT_EQ(reply.body, "Unsupported Transfer-Encoding") << coding;
        // The agent closes instead of reading on, so the inner request is never parsed. The key
        // lookup below confirms that nothing was saved.
        EXPECT_TRUE(connection.closed_by_server()) << coding;
    }
    EXPECT_EQ(agent.get("/key/telegram_1").body.find("smuggled"), std::string::npos);
    EXPECT_EQ(m_home.log_text(), "");

    // The chunked coding alone, in any case, still carries a body.
    const std::string body = R"({"message":"chunked"})";
    // The 21-byte body has a size line of "15" plus CRLF, and 16 bytes hold it.
    char size_line[16];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
    HttpConnection chunked(agent.port());
    // "Chunked" in mixed case is accepted. The final zero chunk ends the body, so the next request
    // on this connection is served.
    chunked.send("POST /client-log HTTP/1.1\r\n" + host + "Transfer-Encoding: Chunked\r\n\r\n" + size_line + body +
                 "\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.read_reply().status, 200);
    chunked.send("GET /health HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_EQ(chunked.read_reply().status, 200);
    EXPECT_NE(m_home.log_text().find("chunked"), std::string::npos);
}

TEST_F(AgentServerTest, UnreadableRequestsAreAnsweredThenClosed)
{
    AgentHarness agent;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(agent.port()) + "\r\n";
    std::string many_headers;
    // Ten thousand distinct fields, each small, exceed the header limit by count rather than by
    // length.
    for (int i = 0; i < 10000; ++i) {
        many_headers += "X-Field-" + std::to_string(i) + ": v\r\n";
    }
    struct Case {
        std::string name;
        std::string bytes;
        unsigned status;
        std::string reason;
    };
    // A line that is not HTTP and the HTTP/2 preface both fail as request lines. A field name with
    // a space and a length with a non-digit are malformed. Three different excesses give 431: a
    // 100 KiB field, ten thousand fields and a 100 KiB target.
    const Case cases[] = {
        {"request line", "NOT HTTP AT ALL\r\n\r\n", 400, "Malformed request line"},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400, "Malformed request line"},
        {"header field", "GET /health HTTP/1.1\r\n" + host + "Bad Name: x\r\n\r\n", 400, "Malformed header field"},
        {"length", "POST /client-log HTTP/1.1\r\n" + host + "Content-Length: 1x\r\n\r\n", 400,
         "Malformed Content-Length"},
        {"long line", "GET /health HTTP/1.1\r\n" + host + "X-Long: " + std::string(100 * 1024, 'a') + "\r\n\r\n",
         431, "Request header fields too large"},
        {"many fields", "GET /health HTTP/1.1\r\n" + host + many_headers + "\r\n", 431,
         "Request header fields too large"},
        {"long target", "GET /" + std::string(100 * 1024, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 431,
         "Request header fields too large"},
    };
    for (const auto& c : cases) {
        HttpConnection connection(agent.port());
        connection.send(c.bytes);
        const HttpReply reply = connection.read_reply();
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.body, c.reason) << c.name;
        EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8") << c.name;
        // After an unreadable request the agent answers and closes, rather than searching for
        // where the next request might begin.
        EXPECT_TRUE(connection.closed_by_server()) << c.name;
    }
    // None of the bad connections affects a new one.
    EXPECT_EQ(agent.get("/health").status, 200);
}

// An agent with every time limit the same, and a cap.
HarnessOptions limited(std::chrono::milliseconds time, std::size_t max_connections)
{
    HarnessOptions options;
    // Header, body, idle and write limits all get the same value. The returned options carry
    // filled limits, which callers read with limits.value().
    options.limits = ConnectionLimits{.header_timeout = time,
                                      .body_timeout = time,
                                      .idle_timeout = time,
                                      .write_timeout = time,
                                      .max_connections = max_connections};
    return options;
}

TEST_F(AgentServerTest, QuietConnectionsAreClosedAfterTheirLimit)
{
    // 200 ms limits and a cap of 64, so only the time limits close anything here.
    AgentHarness agent(limited(std::chrono::milliseconds(200), 64));
    const std::string host = "Host: 127.0.0.1:" + std::to_string(agent.port()) + "\r\n";

    // One connection never sends, one stops inside the header, one sends 5 of 40 body bytes, and
    // one finishes a request and then idles. Each must be closed within 3 seconds.
    HttpConnection silent(agent.port());
    HttpConnection half_header(agent.port());
    half_header.send("GET /health HTTP/1.1\r\nHo");
    HttpConnection half_body(agent.port());
    half_body.send("POST /client-log HTTP/1.1\r\n" + host + "Content-Length: 40\r\n\r\n{\"mes");
    HttpConnection kept_alive(agent.port());
    kept_alive.send("GET /health HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_EQ(kept_alive.read_reply().status, 200);
    for (auto* connection : {&silent, &half_header, &half_body, &kept_alive}) {
        EXPECT_TRUE(connection->closed_by_server(std::chrono::seconds(3)));
    }

    // A byte now and then does not extend the header's limit.
    HttpConnection trickle(agent.port());
    const std::string request = "GET /health HTTP/1.1\r\n" + host + "\r\n";
    bool closed = false;
    // One byte is sent at a time, all but the last, with up to 50 ms waiting for a close after
    // each. The request is about 46 bytes, so a full run would take over two seconds, far past 200
    // ms. The header limit must therefore run from the start of the header, not from the last
    // byte. A send that throws also counts as a close.
    for (std::size_t i = 0; i < request.size() - 1 && !closed; ++i) {
        try {
            trickle.send(request.substr(i, 1));
        } catch (const std::exception&) {
            closed = true;
        }
        closed = closed || trickle.closed_by_server(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(closed);

    // A connection whose client comes back within the limit each time stays
    // open well past the limit.
    HttpConnection regular(agent.port());
    // Eight requests 120 ms apart span about a second, five times the limit. Each gap is shorter
    // than 200 ms, so the idle limit starts again after each reply.
    for (int i = 0; i < 8; ++i) {
        regular.send("GET /health HTTP/1.1\r\n" + host + "\r\n");
        EXPECT_EQ(regular.read_reply().status, 200) << "request " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
    }
}

TEST_F(AgentServerTest, ConnectionCapClosesTheLongestIdle)
{
    // A cap of 3 with 30 s limits, so no time limit closes anything during the test.
    AgentHarness agent(limited(std::chrono::seconds(30), 3));
    const std::string health =
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(agent.port()) + "\r\n\r\n";
    std::vector<std::unique_ptr<HttpConnection>> open;
    // call asserts the connection is still open, makes one request, then waits 50 ms so that the
    // agent has marked the connection idle before the next step.
    const auto call = [&](std::size_t i) {
        ASSERT_FALSE(open[i]->closed_by_server(std::chrono::milliseconds(50))) << i;
        open[i]->send(health);
        EXPECT_EQ(open[i]->read_reply().status, 200) << i;
        // The agent counts the connection idle again once its reply is out.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    const auto connect = [&] {
        open.push_back(std::make_unique<HttpConnection>(agent.port()));
        call(open.size() - 1);
    };
    // The lines printed after the six of the start banner.
    const auto notices = [&] {
        const auto lines = m_console.lines();
        // min keeps the start iterator inside a list shorter than six lines.
        return std::vector<std::string>(lines.begin() + std::min<std::size_t>(6, lines.size()), lines.end());
    };
    // Three connections fill the cap and print no notice.
    for (int i = 0; i < 3; ++i) {
        connect();
    }
    EXPECT_TRUE(notices().empty());

    // A fourth connection is served; the first, idle the longest, is closed.
    connect();
    EXPECT_TRUE(open[0]->closed_by_server());
    // Idle order was 1, 2, 3; this request on connection 1 makes the order 2, 3, 1, so the next
    // newcomer evicts connection 2.
    call(1);
    connect();
    EXPECT_TRUE(open[2]->closed_by_server());
    call(1);
    call(3);
    call(4);

    // Two evictions gave one notice line.
    const std::vector<std::string> notice = {
        "⚠️ Достигнут предел соединений агента: 3; простаивающие соединения закрываются"};
    EXPECT_EQ(notices(), notice);
}

TEST_F(AgentServerTest, ConnectionsInsideARequestAreNeverClosedForTheCap)
{
    // A cap of 2, and two connections held inside requests.
    AgentHarness agent(limited(std::chrono::seconds(30), 2));
    const std::string host = "Host: 127.0.0.1:" + std::to_string(agent.port()) + "\r\n";
    const std::string body = R"({"message":"held"})";
    std::vector<std::unique_ptr<HttpConnection>> posting;
    for (int i = 0; i < 2; ++i) {
        posting.push_back(std::make_unique<HttpConnection>(agent.port()));
        // The header ends with Expect: 100-continue and the body is withheld, so the connection
        // stays inside its request.
        posting.back()->send("POST /client-log HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n");
        // The interim answer comes once the agent is inside the request.
        ASSERT_EQ(posting.back()->read_reply().status, 100);
    }
    // Both places belong to connections inside requests, none of them idle, so the newcomer is
    // closed at once.
    HttpConnection refused(agent.port());
    EXPECT_TRUE(refused.closed_by_server());
    // The held requests finish normally once their bodies arrive.
    for (auto& connection : posting) {
        connection->send(body);
        EXPECT_EQ(connection->read_reply().status, 200);
    }
}

// A request whose handling throws ends its own connection and nothing more:
// the place it held is free again (at a cap of one, the next connection is
// served), the failure is a PANIC line, and the agent goes on.
// The agent's listener with a handler of the test's own in front of the
// agent's, on a runtime of its own, with a descriptor budget of its own that
// tells how many connections are open.
class ListenerWithHandler {
public:
    using Handler = std::function<std::optional<AgentReply>(const AgentRequest&)>;

    // A runtime with two threads, and a budget of eight with one place held back from outgoing
    // work.
    ListenerWithHandler(ConnectionLimits limits, Handler own) : m_runtime(2), m_budget(8, 1)
    {
        // Each connection takes a place in m_budget, which is what open() and open_now() read.
        limits.budget = &m_budget;
        AgentContext context;
        context.state = std::make_shared<AgentState>();
        // A folder that does not exist, so no UI file can be served.
        context.ui_folder = "/nonexistent/vestral-test-ui";
        context.blocking = blocking_executor();
        // The test's own function answers first. When it returns nullopt, the agent's
        // handle_request runs as a named task.
        RequestHandler handler =
            [own = std::move(own)](const AgentRequest& request,
                                   const AgentContext& served) -> boost::asio::awaitable<AgentReply> {
            if (std::optional<AgentReply> reply = own(request)) {
                co_return std::move(*reply);
            }
            auto handling = handle_request(request, served);
            co_return co_await named_task(handling);
        };
        // Port 0 lets the system choose. The callback fulfils the promise once the listener is
        // bound, and the constructor reads the port from it.
        std::promise<std::uint16_t> listening;
        boost::asio::co_spawn(m_runtime.executor(),
                              serve_http(
                                  std::move(context), 0,
                                  [&listening](std::uint16_t port) { listening.set_value(port); }, limits,
                                  std::move(handler)),
                              log_task_panic("test listener"));
        auto bound = listening.get_future();
        // A listener that never starts fails the test after 10 seconds instead of hanging it.
        if (bound.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            throw std::runtime_error("the listener did not start");
        }
        m_port = bound.get();
    }
    ~ListenerWithHandler() { stop(); }

    std::uint16_t port() const { return m_port; }
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(m_port) + "\r\n"; }

    // The connections open once they have settled (within two seconds).
    std::size_t open_now() const
    {
        // Polls up to 100 times 20 ms and stops early only at zero, so it suits checks that expect
        // every connection gone; open() reads the count just once.
        for (int i = 0; i < 100 && m_budget.in_use() != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return m_budget.in_use();
    }
    std::size_t open() const { return m_budget.in_use(); }

    void stop()
    {
        // The tests stop the runtime before reading the log, and the destructor calls stop again.
        m_runtime.stop();
        m_runtime.join();
    }

private:
    // Members are destroyed in reverse order, so m_budget goes before m_runtime. The destructor's
    // stop joins the runtime first, so no connection can still reach the budget.
    Runtime m_runtime;
    DescriptorBudget m_budget;
    std::uint16_t m_port = 0;
};

TEST_F(AgentServerTest, ARouteThatThrowsEndsOnlyItsConnection)
{
    // A cap of 1, so the next connection is served only if the failing one gave its place back.
    ListenerWithHandler listener(limited(std::chrono::seconds(30), 1).limits.value(),
                                 [](const AgentRequest& request) -> std::optional<AgentReply> {
                                     if (request.target == "/throw") {
                                         throw std::runtime_error("route broke");
                                     }
                                     return std::nullopt;
                                 });
    const std::uint16_t port = listener.port();
    const std::string host = listener.host();

    {
        HttpConnection failing(port);
        failing.send("GET /throw HTTP/1.1\r\n" + host + "\r\n");
        // The throwing route gives no reply, and the server closes that connection.
        EXPECT_TRUE(failing.closed_by_server());
    }
    // Its place in the budget is free again.
    EXPECT_EQ(listener.open_now(), 0u);
    {
        HttpConnection next(port);
        next.send("GET /health HTTP/1.1\r\n" + host + "\r\n");
        EXPECT_EQ(next.read_reply().status, 200);
        // The one open connection is counted while it is being served.
        EXPECT_EQ(listener.open(), 1u);
    }
    EXPECT_EQ(listener.open_now(), 0u);
    // The listener is stopped before the log is read.
    listener.stop();

    const std::string log = m_home.log_text();
    // The panic line names the connection task and where it was spawned; the line below checks
    // that the exception's message follows it.
    EXPECT_NE(log.find("] PANIC: task `agent connection` spawned at src/backend/webhook/server.cpp:"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(": route broke\n"), std::string::npos) << log;
}

// A reply far larger than the sockets hold goes out whole to a client that
// begins to read late, and ends the connection when its client never reads.
TEST_F(AgentServerTest, AReplyBeyondTheSocketsBufferWaitsForItsReader)
{
    const std::string large = [] {
        // 16 MiB plus 3 bytes, with a letter every 4093 bytes, so any dropped or shifted piece
        // changes the content.
        std::string text(16 * 1024 * 1024 + 3, 'x');
        for (std::size_t i = 0; i < text.size(); i += 4093) {
            text[i] = static_cast<char>('a' + i % 26);
        }
        return text;
    }();
    // 1.5 s limits, so a reader that starts 500 ms late still falls within the write limit.
    ListenerWithHandler listener(limited(std::chrono::milliseconds(1500), 4).limits.value(),
                                 [&large](const AgentRequest& request) -> std::optional<AgentReply> {
                                     if (request.target != "/large") {
                                         return std::nullopt;
                                     }
                                     return text_reply(200, large);
                                 });
    {
        HttpConnection late(listener.port());
        late.send("GET /large HTTP/1.1\r\n" + listener.host() + "\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const HttpReply reply = late.read_reply();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body.size(), large.size());
        // Compared with == so that a failure does not print 16 MiB of text.
        EXPECT_TRUE(reply.body == large);
        // The connection is still good for another request.
        late.send("GET /health HTTP/1.1\r\n" + listener.host() + "\r\n");
        EXPECT_EQ(late.read_reply().body, R"({"status":"ok"})");
    }
    EXPECT_EQ(listener.open_now(), 0u);

    // This client sends its request and never reads. After 200 ms it is still counted, and the 1.5
    // s write limit must end it within the 10 s allowed.
    HttpConnection never(listener.port());
    never.send("GET /large HTTP/1.1\r\n" + listener.host() + "\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(listener.open(), 1u);
    const auto waited = std::chrono::steady_clock::now();
    while (listener.open() != 0 && std::chrono::steady_clock::now() - waited < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(listener.open(), 0u);
}

// The status line and fields the agent writes before a body, by the
// request's version and keep-alive, and by the reply's status and kind.
TEST(ReplyHead, FollowsTheVersionTheConnectionAndTheStatus)
{
    AgentReply json = json_reply(R"({"status":"ok"})");
    // An extra header, which the expected heads place after Content-Type.
    json.headers.emplace_back("Access-Control-Allow-Origin", "shell://localhost");
    // A file reply with only size and last_modified set, which give Content-Length and
    // Last-Modified.
    auto file = std::make_shared<OpenFile>();
    file->size = 12774;
    file->last_modified = "Thu, 17 Dec 2026 11:04:51 GMT";
    AgentReply page;
    page.content_type = "text/html";
    page.file = file;
    // HTTP/1.1 keep-alive writes no Connection field, and 1.1 close writes "Connection: close".
    // HTTP/1.0 keep-alive writes "Connection: keep-alive", and 1.0 close writes none. API replies
    // get no-store, and 204 gets neither type nor length. A file reply carries Last-Modified and
    // its size, with no Cache-Control. The lengths 15 and 31 are the bytes of the JSON and of the
    // 431 text.
    const struct {
        const AgentReply reply;
        unsigned version;
        bool keep_alive;
        std::string head;
    } cases[] = {
        {json, 11, true,
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: shell://localhost\r\n"
         "Cache-Control: no-store\r\nContent-Length: 15\r\n\r\n"},
        {json, 11, false,
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: shell://localhost\r\n"
         "Cache-Control: no-store\r\nConnection: close\r\nContent-Length: 15\r\n\r\n"},
        {json, 10, true,
         "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: shell://localhost\r\n"
         "Cache-Control: no-store\r\nConnection: keep-alive\r\nContent-Length: 15\r\n\r\n"},
        {json, 10, false,
         "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: shell://localhost\r\n"
         "Cache-Control: no-store\r\nContent-Length: 15\r\n\r\n"},
        {empty_reply(204), 11, true, "HTTP/1.1 204 No Content\r\nCache-Control: no-store\r\n\r\n"},
        {text_reply(431, "Request header fields too large"), 11, false,
         "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Cache-Control: no-store\r\nConnection: close\r\nContent-Length: 31\r\n\r\n"},
        {page, 11, true,
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nLast-Modified: Thu, 17 Dec 2026 11:04:51 GMT\r\n"
         "Content-Length: 12774\r\n\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reply_head(c.reply, c.version, c.keep_alive), c.head);
    }
}

TEST_F(AgentServerTest, MemoryIsHandedBackOnceConnectionsEnd)
{
    // Static, so the capture-free lambda can count. set_action returns the previous action, which
    // is put back afterwards.
    static std::atomic<int> trims{0};
    const auto before = IdleTrim::set_action([] { trims.fetch_add(1); });
    {
        AgentHarness agent;
        {
            // Connections that never send a request.
            std::vector<std::unique_ptr<HttpConnection>> idle;
            // Twenty connections open and close with no request; their end should start at least
            // one trim.
            for (int i = 0; i < 20; ++i) {
                idle.push_back(std::make_unique<HttpConnection>(agent.port()));
            }
        }
        // Waits up to three seconds for a trim while the agent is still running.
        for (int i = 0; i < 100 && trims.load() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    }
    IdleTrim::set_action(before);
    EXPECT_GT(trims.load(), 0);
}

TEST(AgentConnectionCap, LeavesDescriptorsForTheRest)
{
    struct Case {
        std::uint64_t file_limit;
        std::size_t cap;
    };
    // The cases keep 128 back from a large limit but never more than half of it: 1024 gives 896,
    // while 200 gives 100 rather than 72. The result is at least 1, even for 0, and at most 4096.
    const Case cases[] = {{1024, 896}, {256, 128}, {200, 100}, {1, 1}, {0, 1}, {1u << 20, 4096}};
    for (const auto& c : cases) {
        EXPECT_EQ(connection_cap(c.file_limit), c.cap) << c.file_limit;
    }
}

TEST(DescriptorBudgetTest, OutgoingWorkLeavesTheHeadroomToConnections)
{
    // 16 places with 4 held back for connections, so outgoing work can use at most 12.
    DescriptorBudget budget(16, 4);
    std::vector<DescriptorBudget::Ticket> held;
    for (int i = 0; i < 3; ++i) {
        // Three tickets of 4 reach the 12, and even one more place is refused.
        auto ticket = budget.outgoing_ticket(4);
        ASSERT_TRUE(ticket) << i;
        held.push_back(std::move(*ticket));
    }
    EXPECT_EQ(budget.in_use(), 12u);
    EXPECT_FALSE(budget.outgoing_ticket(1));
    // Connections may take the headroom, and then nothing is left.
    for (int i = 0; i < 4; ++i) {
        // Connections may take the 4 places held back.
        EXPECT_TRUE(budget.take_one()) << i;
    }
    EXPECT_FALSE(budget.take_one());
    // The four connection places come back, and dropping one ticket frees 4, leaving 8 in use.
    budget.give_back(4);
    held.pop_back();
    EXPECT_EQ(budget.in_use(), 8u);
    // Outgoing work at 8 may add 4 before it reaches 12, so a ticket of 5 fails.
    EXPECT_FALSE(budget.outgoing_ticket(5));
    // The ticket of 4 is a temporary released at the end of the statement, so the count is back at
    // 8.
    EXPECT_TRUE(budget.outgoing_ticket(4));
    EXPECT_EQ(budget.in_use(), 8u);

    const struct {
        std::uint64_t file_limit;
        std::size_t usable;
    } cases[] = {{1024, 896}, {256, 128}, {200, 100}, {1u << 20, (1u << 20) - 128}};
    for (const auto& c : cases) {
        EXPECT_EQ(usable_descriptors(c.file_limit), c.usable) << c.file_limit;
    }
}

// A publication admitted holds its transfer's descriptors, so connections
// that fill the budget after it cannot leave it without.
TEST(DescriptorBudgetTest, AdmittedPublicationsKeepTheirTransfersDescriptors)
{
    DescriptorBudget budget(16, 4);
    // The reservation is taken before connections fill every remaining place.
    auto reservation = budget.reserve_transfer();
    ASSERT_TRUE(reservation);
    while (budget.take_one()) {
    }
    // With the budget full, neither a new ticket nor a new reservation fits.
    EXPECT_FALSE(budget.outgoing_ticket(4));
    EXPECT_FALSE(budget.reserve_transfer());
    for (int transfer = 0; transfer < 2; ++transfer) {
        // A draw comes from the reservation's own places, so it succeeds with the budget full and
        // the count stays at 16. Each ticket is released at the end of its iteration.
        auto ticket = reservation->draw(k_transfer_descriptors);
        EXPECT_TRUE(ticket) << transfer;
        EXPECT_EQ(budget.in_use(), 16u);
    }
    // A second transfer while the first still holds them finds no room.
    auto first = reservation->draw(k_transfer_descriptors);
    ASSERT_TRUE(first);
    EXPECT_FALSE(reservation->draw(k_transfer_descriptors));
    // Giving the 12 connection places back leaves only the reservation's places counted.
    budget.give_back(12);
    // The publication ends while its transfer is still closing: the
    // descriptors stay counted until the transfer is gone.
    reservation.reset();
    // The reservation has ended, but its 4 places stay counted while the drawn ticket lives.
    EXPECT_EQ(budget.in_use(), 4u);
    first.reset();
    EXPECT_EQ(budget.in_use(), 0u);
}

// A transfer's connection cache is closed on the engine thread, which may be
// after its publication ended and another publication was admitted: that
// late return ends the first publication's reservation, and however often it
// happens the budget comes back to nothing in use, with room for as many
// publications as at the start.
TEST(DescriptorBudgetTest, ATransfersLateReturnEndsItsOwnReservation)
{
    DescriptorBudget budget(16, 4);
    // Repeated 100 times so that a count that drifts by even one per round would show.
    for (int round = 0; round < 100; ++round) {
        auto first = budget.reserve_transfer();
        ASSERT_TRUE(first);
        auto transfer = first->draw(k_transfer_descriptors);
        ASSERT_TRUE(transfer);
        // The first publication ends while its transfer's ticket is still alive.
        first.reset();
        auto second = budget.reserve_transfer();
        ASSERT_TRUE(second);
        // The 8 are the second reservation plus the first's places still held by the transfer.
        EXPECT_EQ(budget.in_use(), 8u);
        // The ticket is moved into the thread and destroyed there, as a transfer closed on another
        // thread would be.
        std::thread engine([closing = std::move(*transfer)]() mutable { auto gone = std::move(closing); });
        engine.join();
        // Only the first reservation's places return; the second keeps its 4.
        EXPECT_EQ(budget.in_use(), 4u);
        second.reset();
        ASSERT_EQ(budget.in_use(), 0u) << round;
    }
    // With 16 places and 4 held back, three reservations fit, just as before the rounds.
    std::vector<SharedReservation> quiet;
    while (auto reservation = budget.reserve_transfer()) {
        quiet.push_back(std::move(reservation));
    }
    EXPECT_EQ(quiet.size(), 3u);
}

// Connections and outgoing transfers draw on one budget: a connection that
// finds it spent is handled like one past the cap.
TEST(DescriptorBudgetTest, ConnectionTableSharesTheBudget)
{
    boost::asio::io_context io;
    DescriptorBudget budget(4, 1);
    // A cap of 100, so only the budget limits admissions.
    ConnectionTable table(100, nullptr, &budget);
    // Two of the three places open to outgoing work.
    auto transfer = budget.outgoing_ticket(2);
    ASSERT_TRUE(transfer);
    auto first = table.admit(io.get_executor());
    auto second = table.admit(io.get_executor());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(budget.in_use(), 4u);
    // The budget is spent: the connection idle the longest makes room.
    auto third = table.admit(io.get_executor());
    ASSERT_TRUE(third);
    // The evicted connection learns of it when it tries to begin its next request.
    EXPECT_FALSE(table.begin_request(first));
    EXPECT_TRUE(table.begin_request(second));
    EXPECT_TRUE(table.begin_request(third));
    // Both remaining connections are inside requests, so there is nothing to evict and the
    // newcomer is refused.
    EXPECT_FALSE(table.admit(io.get_executor()));
    EXPECT_EQ(budget.in_use(), 4u);
    // Releasing the transfer frees two places, so a fourth connection fits.
    transfer.reset();
    auto fourth = table.admit(io.get_executor());
    EXPECT_TRUE(fourth);
    // Every slot, evicted or not, is left once, and the count ends at zero.
    table.leave(first);
    for (const auto& slot : {second, third, fourth}) {
        table.leave(slot);
    }
    EXPECT_EQ(budget.in_use(), 0u);
}

// Connections on four threads begin and end requests, without the table's
// lock, while a fifth keeps admitting past the cap: an eviction takes only a
// connection between requests, each one evicted learns it at its next
// request, and every place comes back.
TEST(ConnectionTableTest, EvictionsRaceRequestsWithoutTakingABusyConnection)
{
    boost::asio::io_context io;
    // The work guard keeps io.run going until it is reset, so that close callbacks posted late
    // still run on closer_thread.
    auto work = boost::asio::make_work_guard(io);
    std::thread closer_thread([&io] { io.run(); });
    constexpr std::size_t cap = 8;
    ConnectionTable table(cap, nullptr);
    std::atomic<int> busy_evicted{0};
    std::atomic<int> evictions_seen{0};
    std::atomic<bool> over_cap{false};

    // inside is true only between begin_request and end_request, and the close callback reads it
    // to detect a busy eviction.
    struct Held {
        std::shared_ptr<ConnectionTable::Slot> slot;
        std::atomic<bool> inside{false};
    };
    // Admits a connection whose closer, run on `io` as the lease's would be,
    // tells whether it was inside a request when it was closed.
    const auto admit = [&]() -> std::shared_ptr<Held> {
        auto slot = table.admit(io.get_executor());
        if (!slot) {
            return nullptr;
        }
        auto held = std::make_shared<Held>();
        held->slot = slot;
        // The closer holds its connection weakly, as the lease clears it.
        boost::asio::post(io, [slot, weak = std::weak_ptr<Held>(held), &busy_evicted] {
            const auto closed = [weak, &busy_evicted] {
                const auto held = weak.lock();
                busy_evicted += held && held->inside ? 1 : 0;
            };
            if (slot->closed_early) {
                closed();
            } else {
                slot->close = closed;
            }
        });
        // Records whether the open count ever went above the cap.
        over_cap = over_cap || table.open_count() > cap;
        return held;
    };

    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        // Each client admits a connection when it has none. A failed begin_request means it was
        // evicted, so it leaves the table and admits again.
        clients.emplace_back([&] {
            std::shared_ptr<Held> held;
            while (!stop) {
                if (!held && !(held = admit())) {
                    continue;
                }
                if (!table.begin_request(held->slot)) {
                    ++evictions_seen;
                    table.leave(held->slot);
                    held = nullptr;
                    continue;
                }
                held->inside = true;
                std::this_thread::yield();
                held->inside = false;
                table.end_request(held->slot);
                // Idle a while, so that an eviction may pick this one.
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            if (held) {
                table.leave(held->slot);
            }
        });
    }
    std::vector<std::shared_ptr<Held>> newcomers;
    // The main thread admits 20000 times. Each newcomer makes one request at once and is kept;
    // only the four newest are held and older ones are left.
    for (int i = 0; i < 20000; ++i) {
        if (auto held = admit()) {
            // A request at once leaves the newcomer idle the shortest.
            if (table.begin_request(held->slot)) {
                table.end_request(held->slot);
            }
            newcomers.push_back(held);
        }
        if (newcomers.size() > 4) {
            table.leave(newcomers.front()->slot);
            newcomers.erase(newcomers.begin());
        }
    }
    stop = true;
    for (auto& client : clients) {
        client.join();
    }
    for (const auto& held : newcomers) {
        table.leave(held->slot);
    }
    // Releasing the guard lets io.run return once the queued callbacks have run, so their counts
    // are final before the checks.
    work.reset();
    closer_thread.join();

    // No busy connection was closed, evictions did happen, the cap never went over, and every
    // place came back.
    EXPECT_EQ(busy_evicted, 0);
    EXPECT_GT(evictions_seen, 0);
    EXPECT_FALSE(over_cap);
    EXPECT_EQ(table.open_count(), 0u);
}

// Adds a UI folder in the temporary home, and a "secret" file next to it, outside the folder, as
// the target of escape attempts.
class AgentUiFilesTest : public AgentServerTest {
protected:
    void SetUp() override
    {
        AgentServerTest::SetUp();
        m_ui = m_home.path() / "ui";
        write_file(m_ui / "index.html", "<!doctype html><title>Vestral</title>");
        write_file(m_ui / "app.js", "export const a = 1;\n");
        write_file(m_ui / "img/logo.svg", "<svg/>");
        write_file(m_ui / "data.bin", "\x01\x02");
        // An empty folder, to show that a folder name is never served as a file.
        std::filesystem::create_directories(m_ui / "empty");
        write_file(m_home.path() / "secret", "outside");
    }

    std::filesystem::path m_ui;
};

// A UI file being sent needs a descriptor beside its connection's: when idle
// connections hold the whole budget, the one idle the longest is closed for
// it, as for a new connection; when every one is busy the file is refused.
TEST_F(AgentUiFilesTest, FileMakesRoomByClosingAnIdleConnection)
{
    // Three places with none held back, so three idle connections fill the budget.
    DescriptorBudget budget(3, 0);
    HarnessOptions options = limited(std::chrono::seconds(30), 64);
    options.limits->budget = &budget;
    options.ui_folder = m_ui;
    AgentHarness agent(options);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(agent.port()) + "\r\n";
    std::vector<std::unique_ptr<HttpConnection>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<HttpConnection>(agent.port()));
        idle.back()->send("GET /health HTTP/1.1\r\n" + host + "\r\n");
        ASSERT_EQ(idle.back()->read_reply().status, 200) << i;
        // The connection turns idle just after its reply is out, on its own
        // worker: a pause before the next keeps the order in which they did.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // All three places are taken by idle connections, oldest first.
    ASSERT_EQ(budget.in_use(), 3u);

    // The page's connection takes the place of the first; its file that of the second.
    HttpConnection page(agent.port());
    page.send("GET / HTTP/1.1\r\n" + host + "\r\n");
    const HttpReply reply = page.read_reply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "<!doctype html><title>Vestral</title>");
    EXPECT_TRUE(idle[0]->closed_by_server());
    EXPECT_TRUE(idle[1]->closed_by_server());
    // Only two places were needed, so the third connection stays open.
    EXPECT_FALSE(idle[2]->closed_by_server(std::chrono::milliseconds(50)));
}

TEST_F(AgentUiFilesTest, ServesFilesFromTheFolder)
{
    AgentHarness agent(HarnessOptions{.ui_folder = m_ui});
    std::string long_path;
    // Segments of 99 letters and a slash, cut to exactly 4095 characters: each segment is short,
    // but the path as a whole is long.
    while (long_path.size() < 4095) {
        long_path += std::string(99, 'a') + "/";
    }
    long_path.resize(4095, 'a');
    struct Case {
        std::string target;
        unsigned status;
        std::string content_type;
        std::string body;
    };
    // "/" serves index.html, and a query is ignored. Folders, missing files, a slash after a file
    // name and escape attempts all give 404 with no body and no type.
    const Case cases[] = {
        {"/", 200, "text/html", "<!doctype html><title>Vestral</title>"},
        {"/index.html?x=1", 200, "text/html", "<!doctype html><title>Vestral</title>"},
        {"/app.js", 200, "text/javascript", "export const a = 1;\n"},
        {"/img/logo.svg", 200, "image/svg+xml", "<svg/>"},
        {"/img/", 404, "", ""},
        {"/data.bin", 200, "application/octet-stream", "\x01\x02"},
        {"/empty", 404, "", ""},
        {"/missing.css", 404, "", ""},
        {"/app.js/", 404, "", ""},
        {"/%2e%2e/secret", 404, "", ""},
        {"/..%2fsecret", 404, "", ""},
        {"/img/%2e%2e%2f%2e%2e%2fsecret", 404, "", ""},
        // Names longer than the file system takes name no file either.
        {"/" + std::string(300, 'x'), 404, "", ""},
        {"/" + long_path, 404, "", ""},
        {"/img/" + long_path, 404, "", ""},
    };
    for (const auto& c : cases) {
        const HttpReply reply = agent.get(c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.body, c.body) << c.target;
        EXPECT_EQ(reply.header("Content-Type").value_or(""), c.content_type) << c.target;
    }

    const HttpReply index = agent.get("/");
    // Content-Length matches the body, and Last-Modified is http_date of the file's modification
    // time.
    EXPECT_EQ(index.header("Content-Length"), std::to_string(index.body.size()));
    struct stat info {};
    ASSERT_EQ(::stat((m_ui / "index.html").c_str(), &info), 0);
    EXPECT_EQ(index.header("Last-Modified"), http_date(info.st_mtime));

    // A file path is served only to GET; POST gets 405.
    EXPECT_EQ(agent.request("POST", "/index.html").status, 405);
}

// API answers carry keys and tokens, so no browser may keep them; the UI
// files may be cached.
TEST_F(AgentUiFilesTest, OnlyUiFilesMayBeCached)
{
    // Successes, a bad body, a missing UI file and a 405 all carry no-store.
    AgentHarness agent(HarnessOptions{.ui_folder = m_ui});
    const struct {
        const char* method;
        const char* target;
        std::string body;
    } api[] = {
        {"GET", "/health", ""},
        {"GET", "/status", ""},
        {"GET", "/key/telegram_1", ""},
        {"GET", "/channels", ""},
        {"POST", "/key", R"({"platform":"telegram_1","api_key":"123:abc"})"},
        {"POST", "/key", "{"},
        {"DELETE", "/key/telegram_1", ""},
        {"GET", "/missing.js", ""},
        {"PUT", "/key/telegram_1", ""},
    };
    for (const auto& call : api) {
        const HttpReply reply = agent.request(call.method, call.target, {}, call.body);
        EXPECT_EQ(reply.header("Cache-Control"), "no-store") << call.method << " " << call.target;
    }
    // UI files carry no Cache-Control at all.
    for (const char* file : {"/", "/index.html", "/app.js"}) {
        const HttpReply reply = agent.get(file);
        EXPECT_EQ(reply.status, 200) << file;
        EXPECT_EQ(reply.header("Cache-Control"), std::nullopt) << file;
    }
}

// The page served by the agent talks to the service the agent is set to,
// whatever the file on disk says, however the target spells the file.
TEST_F(AgentUiFilesTest, ConfigScriptNamesTheServiceInForce)
{
    // The file names other URLs; the agent rewrites its first two lines to the endpoints currently
    // set.
    write_file(m_ui / "config.js",
               "export const SITE_BASE = \"https://orbenna.com\";\n"
               "export const IP_LOOKUP_URL = \"https://api.ipify.org\";\n"
               "export const LOGS_URL = SITE_BASE + \"/api/logs\";\n");
    test_support::ScopedEndpoints endpoints;
    endpoints.set([](Endpoints& table) {
        table.service_url = "https://127.0.0.1:8443";
        table.ip_lookup_url = "http://127.0.0.1:9/ip";
    });
    AgentHarness agent(HarnessOptions{.ui_folder = m_ui});
    // A query, an escaped letter, a doubled slash and a dot segment all name the same top-level
    // file, and every one gets the rewritten text.
    for (const char* target : {"/config.js", "/config.js?v=2", "/%63onfig.js", "//config.js", "/./config.js"}) {
        const HttpReply reply = agent.get(target);
        EXPECT_EQ(reply.status, 200) << target;
        EXPECT_EQ(reply.header("Content-Type"), "text/javascript") << target;
        // It follows the settings, so no browser may keep an old copy.
        EXPECT_EQ(reply.header("Cache-Control"), "no-store") << target;
        // The third line refers to SITE_BASE rather than holding a URL, and stays as written.
        EXPECT_EQ(reply.body,
                  "export const SITE_BASE = \"https://127.0.0.1:8443\";\n"
                  "export const IP_LOOKUP_URL = \"http://127.0.0.1:9/ip\";\n"
                  "export const LOGS_URL = SITE_BASE + \"/api/logs\";\n")
            << target;
    }
    // A config.js elsewhere in the folder is just a file.
    write_file(m_ui / "img/config.js", "export const SITE_BASE = \"x\";\n");
    EXPECT_EQ(agent.get("/img/config.js").body, "export const SITE_BASE = \"x\";\n");
}

TEST_F(AgentUiFilesTest, LargeFileArrivesWhole)
{
    // 300 KiB plus 7 bytes of values i*31 mod 251, NUL included, so any dropped or reordered piece
    // changes the content.
    std::string large(300 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>(i * 31 % 251);
    }
    write_file(m_ui / "bundle.js", large);
    AgentHarness agent(HarnessOptions{.ui_folder = m_ui});
    const HttpReply reply = agent.get("/bundle.js");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.size(), large.size());
    EXPECT_TRUE(reply.body == large);
}

TEST_F(AgentUiFilesTest, UnreadableFileIsAPermissionError)
{
    // Root can open a file whose mode bits forbid reading, so the check would not hold.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root opens every file";
    }
    write_file(m_ui / "locked.js", "x");
    ::chmod((m_ui / "locked.js").c_str(), 0);
    AgentHarness agent(HarnessOptions{.ui_folder = m_ui});
    const HttpReply reply = agent.get("/locked.js");
    // The same 403 text as the file rejection in the rules test.
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, "file perimission error");
}

TEST_F(AgentUiFilesTest, FolderChoice)
{
    const auto base = m_home.path() / "choice";
    const auto first = base / "first";
    const auto second = base / "second";
    std::filesystem::create_directories(first);
    write_file(second / "index.html", "x");
    const std::vector<std::filesystem::path> only_second = {first, second};
    // first has no index.html, so the choice falls to second.
    EXPECT_EQ(choose_ui_folder(only_second), second);

    write_file(first / "index.html", "x");
    // Once both have one, the earlier folder in the list wins.
    EXPECT_EQ(choose_ui_folder(only_second), first);

    const auto folder_index = base / "folder_index";
    std::filesystem::create_directories(folder_index / "index.html");
    const auto broken_link = base / "broken_link";
    std::filesystem::create_directories(broken_link);
    std::filesystem::create_symlink(base / "nowhere", broken_link / "index.html");
    const std::vector<std::filesystem::path> skipped = {folder_index, broken_link, second};
    // An index.html that is a folder, or a broken symbolic link, does not count, so both
    // candidates are skipped.
    EXPECT_EQ(choose_ui_folder(skipped), second);

    const std::vector<std::filesystem::path> none = {folder_index, broken_link};
    // When no candidate has a usable index, the first in the list is returned.
    EXPECT_EQ(choose_ui_folder(none), folder_index);
}

TEST_F(AgentServerTest, BindFailureNamesTheAddress)
{
    boost::asio::io_context io;
    // The acceptor holds a loopback port, so the agent's bind to the same port fails.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::address_v4::loopback(), 0});
    const auto port = taken.local_endpoint().port();

    Runtime runtime(1);
    std::promise<std::string> failed;
    LocalAgentOptions options;
    options.port = port;
    options.ui_folder = "/nonexistent";
    options.background = BackgroundTasks::Skip;
    boost::asio::co_spawn(runtime.executor(), run_local_agent(std::move(options)),
                          [&failed](std::exception_ptr failure) {
                              try {
                                  if (failure) {
                                      std::rethrow_exception(failure);
                                  }
                                  failed.set_value("");
                              } catch (const std::exception& error) {
                                  failed.set_value(error.what());
                              }
                          });
    auto future = failed.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The message names the address and port and wraps the listener error from the system.
    EXPECT_EQ(future.get(), "error binding to 127.0.0.1:" + std::to_string(port) +
                                ": error creating server listener: Address already in use");
    // The banner was printed before the bind.
    ASSERT_FALSE(m_console.lines().empty());
    EXPECT_EQ(m_console.lines().front(), "🚀 Vestral запущен на порту " + std::to_string(port));
}

TEST_F(AgentServerTest, TaskFailureIsLoggedAndEndsOnlyThatTask)
{
    Runtime runtime(2);
    // A task that throws, with log_task_panic as its completion handler.
    boost::asio::co_spawn(
        runtime.executor(),
        []() -> boost::asio::awaitable<void> {
            throw std::runtime_error("route broke");
            // Never reached, but the co_return makes the lambda a coroutine.
            co_return;
        },
        log_task_panic("failing"));
    std::promise<void> alive;
    // A second task on the same runtime still runs after the first failed.
    boost::asio::co_spawn(
        runtime.executor(),
        [&alive]() -> boost::asio::awaitable<void> {
            alive.set_value();
            co_return;
        },
        boost::asio::detached);
    ASSERT_EQ(alive.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Waits up to two seconds for the panic line to reach the log.
    for (int i = 0; i < 100 && m_home.log_text().find("PANIC") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string log = m_home.log_text();
    // The line names the task and this test file as where it was spawned.
    EXPECT_NE(log.find("] PANIC: task `failing` spawned at tests/unit/agent_server_test.cpp:"), std::string::npos)
        << log;
    EXPECT_NE(log.find(": route broke\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace vestral
