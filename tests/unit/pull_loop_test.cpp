#include "backend/base/config.h"
#include "backend/base/console.h"
#include "backend/json/writer.h"
#include "backend/security_service/memory_store.h"
#include "backend/task_poll/pull_loop.h"
#include "service_link_fixture.h"
#include "support/run_awaitable.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vestral::test_support {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* k_poll_target = "/api/agent/tasks?device_id=dev_12345678&limit=5";
constexpr const char* k_complete_target = "/api/agent/task/complete";

// A mock service that hands out one poll answer and answers each completion
// report as set for its task (200 unless set), beside two website endpoints:
// one that accepts posts and one that refuses them.
class PullLoop : public ServiceLinkTest {
protected:
    void SetUp() override
    {
        ServiceLinkTest::SetUp();
        set_console_sink([this](std::string_view line) {
            std::lock_guard lock(m_mutex);
            m_lines.emplace_back(line);
            m_line_times.push_back(Clock::now());
            m_changed.notify_all();
        });
        service.set_handler([this](const RecordedRequest& request) { return answer(request); });
        ASSERT_TRUE(test::store_test_channel("website_1", service.base_url() + "/site/ok"));
        ASSERT_TRUE(test::store_test_channel("website_2", service.base_url() + "/site/fail"));
    }
    void TearDown() override { set_console_sink({}); }

    MockReply answer(const RecordedRequest& request)
    {
        std::unique_lock lock(m_mutex);
        if (request.target == k_poll_target) {
            m_poll_times.push_back(Clock::now());
            return poll_reply;
        }
        if (request.target == k_complete_target) {
            const auto task = vestral::json::Value::parse(request.body, nullptr, false);
            const auto found = task.is_object() && task.contains("task_id") && task["task_id"].is_string()
                                   ? m_complete_replies.find(task["task_id"].get<std::string>())
                                   : m_complete_replies.end();
            return found != m_complete_replies.end() ? found->second : MockReply{.status = 200, .body = "{}"};
        }
        if (request.target == "/site/ok") {
            auto meanwhile = on_publish;
            lock.unlock();
            if (meanwhile) {
                meanwhile();
            }
            return MockReply{.status = 200, .body = "{}"};
        }
        if (request.target == "/site/fail") {
            return MockReply{.status = 500, .body = "down", .content_type = "text/plain"};
        }
        return MockReply{.status = 404, .body = "no route"};
    }

    void serve_tasks(std::string body) { poll_reply = MockReply{.status = 200, .body = std::move(body)}; }
    void answer_report(const std::string& task_id, MockReply reply) { m_complete_replies[task_id] = std::move(reply); }

    std::vector<std::string> lines()
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

    void clear_lines()
    {
        std::lock_guard lock(m_mutex);
        m_lines.clear();
        m_line_times.clear();
    }

    std::vector<RecordedRequest> requests_to(std::string_view target)
    {
        std::vector<RecordedRequest> found;
        for (const RecordedRequest& request : service.requests()) {
            if (request.target == target) {
                found.push_back(request);
            }
        }
        return found;
    }

    std::optional<LastPublish> last_publish() { return run_awaitable(state->last_publish()); }

    SharedAgentState state = std::make_shared<AgentState>();
    MockReply poll_reply{.status = 200, .body = R"({"tasks": []})"};
    std::function<void()> on_publish;  // runs while a website post is in flight

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    std::vector<Clock::time_point> m_line_times;
    std::vector<Clock::time_point> m_poll_times;
    std::map<std::string, MockReply> m_complete_replies;  // by task id; 200 for others
};

TEST_F(PullLoop, WithoutSessionNothingIsSent)
{
    run_awaitable(pull_once(state));
    EXPECT_EQ(lines(), std::vector<std::string>{"ℹ️ Pull: нет session token — войдите в приложении"});
    EXPECT_TRUE(service.requests().empty());
    EXPECT_FALSE(last_publish());
}

// With the keyring locked the key that opens the session token cannot be
// read: the loop reports the store, not a missing session, and sends
// nothing. A token that no longer opens under a good key is no session.
TEST_F(PullLoop, UnreadableStoreIsNotTakenForNoSession)
{
    store_session("tok-1");
    store->inject_failure(StoreOp::Get, k_master_key_account, no_storage_access_error("the collection is locked"));
    run_awaitable(pull_once(state));
    EXPECT_EQ(lines(), std::vector<std::string>{"ℹ️ Pull: session token: keyring master entry: Couldn't access "
                                                "platform secure storage: the collection is locked"});
    EXPECT_TRUE(service.requests().empty());

    store->clear_failures();
    ASSERT_TRUE(update_device_config([](DeviceConfig& config) { config.session_token = "vl1:" + std::string(60, 'A'); }));
    clear_lines();
    run_awaitable(pull_once(state));
    EXPECT_EQ(lines(), std::vector<std::string>{"ℹ️ Pull: нет session token — войдите в приложении"});
    EXPECT_TRUE(service.requests().empty());
}

// A poll or report whose body never came whole (cut off, or still coming
// when the time ran out) fails as the transfer it is, never as a JSON fault
// of the empty remains.
TEST_F(PullLoop, BodiesThatNeverCameWholeAreTransferFailures)
{
    struct QuickRequests {
        PullTiming saved = pull_timing();
        QuickRequests()
        {
            PullTiming quick = saved;
            quick.request_timeout = 1s;
            set_pull_timing(quick);
        }
        ~QuickRequests() { set_pull_timing(saved); }
    } quick;
    store_session("tok-1");

    poll_reply = MockReply{
        .hang = true,
        .raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"tasks\"",
    };
    run_awaitable(pull_once(state));
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_TRUE(lines()[0].starts_with("ℹ️ Pull: tasks GET: ")) << lines()[0];
    EXPECT_NE(lines()[0].find("8 out of 100 bytes received"), std::string::npos) << lines()[0];

    poll_reply = MockReply{.raw = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 50\r\n\r\nno"};
    clear_lines();
    run_awaitable(pull_once(state));
    EXPECT_EQ(lines(), std::vector<std::string>{"ℹ️ Pull: tasks GET: transfer closed with 48 bytes remaining to read"});

    serve_tasks(R"({"tasks": [{"task_id": "t1", "publish_id": "p1", "title": "A"}]})");
    answer_report("t1", {.raw = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 20\r\n\r\nbu"});
    clear_lines();
    run_awaitable(pull_once(state));
    EXPECT_EQ(lines(), (std::vector<std::string>{"📥 Pull-задача: A (p1)",
                                                 "❌ Pull task error: complete POST: transfer closed with 18 bytes "
                                                 "remaining to read"}));
}

TEST_F(PullLoop, FailedPollsEndTheCycle)
{
    store_session("tok-1");
    // 199 letters "а", one "б", then 300 "в": two bytes each, so a cut by
    // bytes would end in the middle of the body's first hundred letters.
    std::string cyrillic;
    for (int i = 0; i < 199; ++i) cyrillic += "а";
    cyrillic += "б";
    for (int i = 0; i < 300; ++i) cyrillic += "в";
    std::string quoted;
    for (int i = 0; i < 199; ++i) quoted += "а";
    quoted += "б";

    struct Case {
        MockReply reply;
        std::string line;
    };
    const Case cases[] = {
        {{.status = 401, .body = cyrillic, .content_type = "text/plain"}, "ℹ️ Pull: tasks HTTP 401: " + quoted},
        {{.status = 503, .body = "busy", .content_type = "text/plain"}, "ℹ️ Pull: tasks HTTP 503: busy"},
        {{.status = 200, .body = R"({"tasks": [{"task_id": "t1", "publish_id": "p1"}, {"task_id": "t2"}]})"},
         "ℹ️ Pull: tasks JSON: missing field `publish_id` at line 1 column 67"},
        {{.status = 200, .body = ""}, "ℹ️ Pull: tasks JSON: EOF while parsing a value at line 1 column 0"},
    };
    for (const Case& c : cases) {
        poll_reply = c.reply;
        clear_lines();
        run_awaitable(pull_once(state));
        EXPECT_EQ(lines(), std::vector<std::string>{c.line});
    }
    // No task of a rejected answer ran.
    EXPECT_TRUE(requests_to(k_complete_target).empty());
    EXPECT_FALSE(last_publish());

    const auto polls = requests_to(k_poll_target);
    ASSERT_EQ(polls.size(), 4u);
    EXPECT_EQ(polls[0].method, "GET");
    EXPECT_EQ(polls[0].header("Accept"), "application/json");
    EXPECT_EQ(polls[0].header("Authorization"), "Bearer tok-1");
}

TEST_F(PullLoop, PollWithoutAnswerOrClient)
{
    store_session("tok-1");
    poll_reply = MockReply{.close_without_answer = true};
    run_awaitable(pull_once(state));
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_TRUE(lines()[0].starts_with("ℹ️ Pull: tasks GET: ")) << lines()[0];
    EXPECT_GT(lines()[0].size(), std::string("ℹ️ Pull: tasks GET: ").size());

    // A client that cannot be built is reported with its own text alone.
    ScopedEndpoints endpoints;
    endpoints.set([this](Endpoints& table) { table.ca_file = (home.path() / "missing.pem").string(); });
    clear_lines();
    run_awaitable(pull_once(state));
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_TRUE(lines()[0].starts_with("ℹ️ Pull: cannot read the CA file ")) << lines()[0];
}

TEST_F(PullLoop, EmptyTaskListPrintsNothing)
{
    store_session("tok-1");
    for (const char* body : {R"({"tasks": []})", "{}", "[]"}) {
        serve_tasks(body);
        run_awaitable(pull_once(state));
    }
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(requests_to(k_poll_target).size(), 3u);
}

TEST_F(PullLoop, TaskWithoutPlatformsSucceeds)
{
    store_session("tok-1");
    serve_tasks(R"({"tasks": [{"task_id": "t1", "publish_id": "p1", "title": "Заголовок"}]})");
    const auto before = unix_seconds_text();
    run_awaitable(pull_once(state));

    EXPECT_EQ(lines(), (std::vector<std::string>{"📥 Pull-задача: Заголовок (p1)", "✅ Pull: обработано задач: 1"}));
    const auto record = last_publish();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->publish_id, "p1");
    EXPECT_EQ(record->title, "Заголовок");
    EXPECT_TRUE(record->platforms.empty());
    EXPECT_EQ(record->status, "success");
    EXPECT_GE(std::stoll(record->at), std::stoll(before));
    EXPECT_LE(std::stoll(record->at), std::stoll(unix_seconds_text()));

    const auto reports = requests_to(k_complete_target);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].method, "POST");
    EXPECT_EQ(reports[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reports[0].header("Accept"), "application/json");
    EXPECT_EQ(reports[0].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(reports[0].body,
              R"({"device_id":"dev_12345678","error_message":null,"results":{},"success":true,"task_id":"t1"})");
}

TEST_F(PullLoop, FailedChannelMakesTheTaskFail)
{
    store_session("tok-1");
    serve_tasks(R"({"tasks": [{"task_id": "t1", "publish_id": "p1", "title": "Новость", "text": "Текст",
                   "platforms": ["website", "website_2"]}]})");
    run_awaitable(pull_once(state));

    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "📥 Pull-задача: Новость (p1)",
                           "✅ Опубликовано в website: p1",
                           "❌ Ошибка в website_2: Custom API error: down",
                           "✅ Pull: обработано задач: 1",
                       }));
    const auto posted = requests_to("/site/ok");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].body, R"({"api_key":"","content":"Текст","title":"Новость"})");

    const auto record = last_publish();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->platforms, (std::vector<std::string>{"website", "website_2"}));
    EXPECT_EQ(record->status, "error");

    const auto reports = requests_to(k_complete_target);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].body, R"({"device_id":"dev_12345678","error_message":"Custom API error: down",)"
                               R"("results":{"website":{"status":"sent"},)"
                               R"("website_2":{"error":"Custom API error: down","status":"error"}},)"
                               R"("success":false,"task_id":"t1"})");
}

TEST_F(PullLoop, RefusedReportsDoNotStopTheBatch)
{
    store_session("tok-1");
    serve_tasks(R"({"tasks": [{"task_id": "t1", "publish_id": "p1", "title": "A"},
                              {"task_id": "t2", "publish_id": "p2", "title": "B"},
                              {"task_id": "t3", "publish_id": "p3", "title": "C"}]})");
    answer_report("t1", {.status = 500, .body = "busy\nagain", .content_type = "text/plain"});
    answer_report("t2", {.close_without_answer = true});
    run_awaitable(pull_once(state));

    const auto printed = lines();
    ASSERT_EQ(printed.size(), 6u) << ::testing::PrintToString(printed);
    EXPECT_EQ(printed[0], "📥 Pull-задача: A (p1)");
    EXPECT_EQ(printed[1], "❌ Pull task error: complete failed: busy\nagain");
    EXPECT_EQ(printed[2], "📥 Pull-задача: B (p2)");
    EXPECT_TRUE(printed[3].starts_with("❌ Pull task error: complete POST: ")) << printed[3];
    EXPECT_EQ(printed[4], "📥 Pull-задача: C (p3)");
    EXPECT_EQ(printed[5], "✅ Pull: обработано задач: 1");

    // The state keeps the final status even when the report is refused.
    const auto record = last_publish();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->publish_id, "p3");
    EXPECT_EQ(record->status, "success");
}

TEST_F(PullLoop, LongReportRefusalIsQuotedShort)
{
    store_session("tok-1");
    serve_tasks(R"({"tasks": [{"task_id": "t1", "publish_id": "p1", "title": "A"}]})");
    answer_report("t1", {.status = 500, .body = std::string(5000, 'x'), .content_type = "text/plain"});
    run_awaitable(pull_once(state));

    const auto printed = lines();
    ASSERT_EQ(printed.size(), 2u) << ::testing::PrintToString(printed);
    EXPECT_EQ(printed[1], "❌ Pull task error: complete failed: " + std::string(512, 'x') + "… (5000 bytes in all)");
}

TEST_F(PullLoop, NewerPublicationKeepsItsRecord)
{
    store_session("tok-1");
    serve_tasks(R"({"tasks": [{"task_id": "t1", "publish_id": "p1", "platforms": ["website"]}]})");
    // While the task's post is in flight another writer records its own
    // publication, the way the publish route does.
    on_publish = [this] {
        run_awaitable(state->begin_publish(
            {.publish_id = "p-route", .title = "manual", .platforms = {"vk"}, .at = "1", .status = "processing"}));
    };
    run_awaitable(pull_once(state));

    const auto record = last_publish();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->publish_id, "p-route");
    EXPECT_EQ(record->title, "manual");
    EXPECT_EQ(record->status, "processing");
    EXPECT_EQ(lines().back(), "✅ Pull: обработано задач: 1");
}

TEST_F(PullLoop, LoopWaitsFromTheEndOfEachCycle)
{
    set_pull_timing({.first_delay = 150ms, .interval = 250ms});
    store_session("tok-1");
    poll_reply = MockReply{.status = 500, .body = "down", .content_type = "text/plain", .delay = 200ms};

    boost::asio::io_context io;
    const auto started = Clock::now();
    boost::asio::co_spawn(io, pull_task_loop(state), boost::asio::detached);
    std::thread runner([&io] { io.run(); });
    {
        // The loop is asleep once it has printed a cycle's outcome line.
        std::unique_lock lock(m_mutex);
        EXPECT_TRUE(m_changed.wait_for(lock, 10s, [this] { return m_lines.size() >= 2; }));
    }
    io.stop();
    runner.join();
    set_pull_timing({});

    std::lock_guard lock(m_mutex);
    ASSERT_GE(m_lines.size(), 2u);
    ASSERT_GE(m_poll_times.size(), 2u);
    EXPECT_EQ(m_lines[0], "ℹ️ Pull: tasks HTTP 500: down");
    EXPECT_GE(m_poll_times[0] - started, 150ms);
    EXPECT_GE(m_line_times[0] - m_poll_times[0], 200ms);
    EXPECT_GE(m_poll_times[1] - m_line_times[0], 250ms);
}

}  // namespace
}  // namespace vestral::test_support
