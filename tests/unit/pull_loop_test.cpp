#include "backend/base/config.h"
#include "backend/base/console.h"
#include "backend/json/writer.h"
#include "backend/platforms/common.h"
#include "backend/runtime/descriptor_budget.h"
#include "backend/security_service/memory_store.h"
#include "backend/task_poll/pull_loop.h"
#include "backend/task_poll/task_journal.h"
#include "service_link_fixture.h"
#include "support/run_awaitable.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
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

// Shorter time limits for the cycle's requests while it lives.
class QuickLimits {
public:
    QuickLimits(std::chrono::milliseconds request_timeout, std::chrono::milliseconds answer_limit)
    {
        PullTiming quick = m_saved;
        quick.request_timeout = request_timeout;
        quick.answer_limit = answer_limit;
        set_pull_timing(quick);
    }
    ~QuickLimits() { set_pull_timing(m_saved); }
    QuickLimits(const QuickLimits&) = delete;
    QuickLimits& operator=(const QuickLimits&) = delete;

private:
    PullTiming m_saved = pull_timing();
};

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
        ASSERT_TRUE(test::store_test_channel("website_3", service.base_url() + "/site/hang"));
        // Nothing listens there: the request never leaves.
        ASSERT_TRUE(test::store_test_channel("website_4", "https://127.0.0.1:1/site"));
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
        if (request.target == "/site/hang") {
            return MockReply{.hang = true};
        }
        if (request.target == "/api/agent/register") {
            return MockReply{.status = register_status, .body = R"({"detail":"who"})"};
        }
        return MockReply{.status = 404, .body = "no route"};
    }

    // A session handed over and the device registered, as after a login.
    void sign_in()
    {
        store_session("tok-1");
        ASSERT_TRUE(update_device_config([](DeviceConfig& config) { config.last_register_ok = true; }));
    }

    // The body of each report the service received, in order.
    std::vector<std::string> report_bodies()
    {
        std::vector<std::string> bodies;
        for (const RecordedRequest& request : requests_to(k_complete_target)) {
            bodies.push_back(request.body);
        }
        return bodies;
    }

    std::optional<PullCycleState> last_pull() { return run_awaitable(state->last_pull()); }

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
    unsigned register_status = 200;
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
    sign_in();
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
    const QuickLimits quick(1s, pull_timing().answer_limit);
    sign_in();

    poll_reply = MockReply{
        .hang = true,
        .raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"tasks\"",
    };
    run_awaitable(pull_once(state));
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_TRUE(lines()[0].starts_with("ℹ️ Pull: tasks GET: ")) << lines()[0];
    EXPECT_NE(lines()[0].find("Operation too slow"), std::string::npos) << lines()[0];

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
    sign_in();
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
        {{.status = 200, .body = R"({"tasks": [{"task_id": "t1", "publish_id": "p1"}, {"task_id": ]})"},
         "ℹ️ Pull: tasks JSON: expected value at line 1 column 63"},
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
    sign_in();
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
    sign_in();
    for (const char* body : {R"({"tasks": []})", "{}", "[]"}) {
        serve_tasks(body);
        run_awaitable(pull_once(state));
    }
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(requests_to(k_poll_target).size(), 3u);
}

TEST_F(PullLoop, TaskWithoutPlatformsSucceeds)
{
    sign_in();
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
    sign_in();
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
    sign_in();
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
    sign_in();
    serve_tasks(R"({"tasks": [{"task_id": "t1", "publish_id": "p1", "title": "A"}]})");
    answer_report("t1", {.status = 500, .body = std::string(5000, 'x'), .content_type = "text/plain"});
    run_awaitable(pull_once(state));

    const auto printed = lines();
    ASSERT_EQ(printed.size(), 2u) << ::testing::PrintToString(printed);
    EXPECT_EQ(printed[1], "❌ Pull task error: complete failed: " + std::string(512, 'x') + "… (5000 bytes in all)");
}

TEST_F(PullLoop, NewerPublicationKeepsItsRecord)
{
    sign_in();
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
    sign_in();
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

// Each outcome decides what a later listing of the task does: a channel sent,
// or whose request may have reached the platform (a time-out after sending),
// is never published again and keeps its recorded result; a refusal, or a
// request that never left, is published again. A report that was not
// accepted is sent again before the next poll.
TEST_F(PullLoop, RecordedOutcomesDecideWhatIsPublishedAgain)
{
    const platforms::ScopedPublishTimeout short_limit(1s);
    sign_in();
    serve_tasks(R"({"tasks": [{"task_id": "t1", "publish_id": "p1", "title": "A",
                   "platforms": ["website", "website_2", "website_3", "website_4"]}]})");
    answer_report("t1", {.status = 500, .body = "busy", .content_type = "text/plain"});
    run_awaitable(pull_once(state));
    EXPECT_EQ(lines().back(), "❌ Pull task error: complete failed: busy");

    answer_report("t1", {.status = 200, .body = "{}"});
    clear_lines();
    run_awaitable(pull_once(state));

    EXPECT_EQ(requests_to("/site/ok").size(), 1u);
    EXPECT_EQ(requests_to("/site/hang").size(), 1u);
    EXPECT_EQ(requests_to("/site/fail").size(), 2u);
    const auto reports = report_bodies();
    ASSERT_EQ(reports.size(), 3u);
    // The owed report went out as recorded, before the second poll.
    EXPECT_EQ(reports[1], reports[0]);
    std::vector<std::string> order;
    for (const RecordedRequest& request : service.requests()) {
        if (request.target == k_poll_target || request.target == k_complete_target) {
            order.push_back(request.target == k_poll_target ? "poll" : "report");
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"poll", "report", "report", "poll", "report"}));

    const auto last = json::Value::parse(reports[2]);
    EXPECT_EQ(last["results"]["website"], json::Value::parse(R"({"status":"sent"})"));
    EXPECT_EQ(last["results"]["website_3"]["status"], "error");
    EXPECT_EQ(last["results"]["website_3"]["error"], json::Value::parse(reports[0])["results"]["website_3"]["error"]);
    EXPECT_EQ(last["success"], false);
    EXPECT_EQ(lines().back(), "✅ Pull: обработано задач: 1") << ::testing::PrintToString(lines());
    EXPECT_NE(std::find(lines().begin(), lines().end(), "ℹ️ Уже опубликовано в website: p1"),
              lines().end())
        << ::testing::PrintToString(lines());

    const auto entry = task_journal::find("t1").value();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->report, ReportState::accepted);
    EXPECT_EQ(entry->find("website", 0)->state, ChannelState::sent);
    EXPECT_EQ(entry->find("website_2", 0)->state, ChannelState::failed);
    EXPECT_EQ(entry->find("website_3", 0)->state, ChannelState::unknown);
    EXPECT_EQ(entry->find("website_4", 0)->state, ChannelState::failed);
}

// A channel marked as going out when an earlier run stopped is not sent
// again: its result says the post may already be there. Channels never
// started are published.
TEST_F(PullLoop, ChannelStartedBeforeAStopIsNotSentAgain)
{
    sign_in();
    ASSERT_TRUE(task_journal::record_outcome("t1", "website", 0, ChannelState::sent, "sent"));
    ASSERT_TRUE(task_journal::mark_started("t1", "website_3", 0));
    serve_tasks(R"({"tasks": [{"task_id": "t1", "publish_id": "p1", "title": "A",
                   "platforms": ["website", "website_3", "website"]}]})");
    run_awaitable(pull_once(state));

    EXPECT_TRUE(requests_to("/site/hang").empty());
    EXPECT_EQ(requests_to("/site/ok").size(), 1u);  // the second listing of the channel only
    const auto reports = report_bodies();
    ASSERT_EQ(reports.size(), 1u);
    const auto report = json::Value::parse(reports[0]);
    EXPECT_EQ(report["results"]["website_3"]["error"],
              "агент был остановлен во время отправки в канал; пост, возможно, уже опубликован");
    EXPECT_EQ(report["results"]["website"]["status"], "sent");
    EXPECT_EQ(report["success"], false);
}

// The same task twice in one answer runs once and is reported once.
TEST_F(PullLoop, TaskListedTwiceInOneAnswerRunsOnce)
{
    sign_in();
    serve_tasks(R"({"tasks": [{"task_id": "t1", "publish_id": "p1", "title": "A", "platforms": ["website"]},
                              {"task_id": "t1", "publish_id": "p1", "title": "A", "platforms": ["website"]}]})");
    run_awaitable(pull_once(state));
    EXPECT_EQ(requests_to("/site/ok").size(), 1u);
    EXPECT_EQ(report_bodies().size(), 1u);
    EXPECT_EQ(lines().back(), "✅ Pull: обработано задач: 1");
}

// A task that cannot be read is skipped with a line of its own and, when its
// id can be read, reported as failed; the tasks around it run.
TEST_F(PullLoop, UnreadableTaskIsReportedAndHoldsBackNoOther)
{
    sign_in();
    serve_tasks(R"({"tasks": [{"task_id": "bad", "publish_id": "p0", "title": null},
                              {"title": "no id"},
                              {"task_id": "t1", "publish_id": "p1", "title": "A", "platforms": ["website"]}]})");
    run_awaitable(pull_once(state));

    const std::string message = "invalid type: null, expected a string at line 1 column 63";
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "⚠️ Pull: задача не прочитана и пропущена: " + message,
                           "⚠️ Pull: задача не прочитана и пропущена: missing field `task_id` at line 2 column "
                           "48",
                           "📥 Pull-задача: A (p1)",
                           "✅ Опубликовано в website: p1",
                           "✅ Pull: обработано задач: 2",
                       }));
    const auto reports = report_bodies();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], R"({"device_id":"dev_12345678","error_message":")" + message +
                              R"(","results":{},"success":false,"task_id":"bad"})");
}

// Without the descriptors for its publication a task is not taken on: it
// and the rest of the answer wait, unreported, for the next cycle.
TEST_F(PullLoop, TasksWaitForDescriptors)
{
    sign_in();
    serve_tasks(R"({"tasks": [{"task_id": "t1", "publish_id": "p1", "title": "A", "platforms": ["website"]},
                              {"task_id": "t2", "publish_id": "p2", "title": "B", "platforms": ["website"]}]})");
    {
        // Everything left to outgoing work is taken, but for the poll's client.
        std::vector<SharedReservation> taken;
        while (auto reservation = descriptor_budget().reserve_transfer()) {
            taken.push_back(std::move(reservation));
        }
        ASSERT_FALSE(taken.empty());
        taken.pop_back();
        run_awaitable(pull_once(state));
    }
    EXPECT_EQ(
        lines(),
        std::vector<std::string>{
            "⏸️ Pull: нет свободных файловых дескрипторов — задача t1 и "
            "следующие оставлены до следующего цикла"});
    EXPECT_TRUE(report_bodies().empty());
    EXPECT_TRUE(requests_to("/site/ok").empty());

    clear_lines();
    run_awaitable(pull_once(state));
    EXPECT_EQ(report_bodies().size(), 2u);
    EXPECT_EQ(lines().back(), "✅ Pull: обработано задач: 2");
}

// The poll's answer may take long as long as it keeps coming: it ends only
// when nothing arrives for the request limit, or past the whole-answer cap.
TEST_F(PullLoop, SlowPollAnswersCompleteAndStalledOnesEnd)
{
    const QuickLimits quick(1s, 4s);
    sign_in();
    std::string body = R"({"tasks": [{"task_id": "t1", "publish_id": "p1", "title": ")" + std::string(2000, 'x') +
                       R"("}], "pad": ")" + std::string(4000, ' ') + R"("})";

    // 25 pieces, one each 100 ms: 2.5 s in all, past the request limit.
    poll_reply = MockReply{.status = 200, .body = body, .trickle = 100ms, .trickle_bytes = body.size() / 24};
    run_awaitable(pull_once(state));
    EXPECT_EQ(lines().back(), "✅ Pull: обработано задач: 1") << ::testing::PrintToString(lines());

    // Past the cap of the whole answer.
    poll_reply = MockReply{.status = 200, .body = body, .trickle = 300ms, .trickle_bytes = body.size() / 19};
    clear_lines();
    run_awaitable(pull_once(state));
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_TRUE(lines()[0].starts_with("ℹ️ Pull: tasks GET: Operation timed out after 4")) << lines()[0];

    // An answer that stops coming ends at the request limit.
    poll_reply = MockReply{.status = 200, .body = body, .trickle = 2500ms, .trickle_bytes = body.size() / 2};
    clear_lines();
    const auto started = Clock::now();
    run_awaitable(pull_once(state));
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_TRUE(lines()[0].starts_with("ℹ️ Pull: tasks GET: Operation too slow")) << lines()[0];
    EXPECT_LT(Clock::now() - started, 3500ms);
}

// While the device is not registered each cycle tries once, before the poll;
// a refusal leaves it unregistered, a success ends the tries.
TEST_F(PullLoop, RegistrationIsTriedEachCycleUntilItSucceeds)
{
    store_session("tok-1");
    register_status = 401;
    run_awaitable(pull_once(state));
    EXPECT_EQ(lines().front(),
              R"(ℹ️ Регистрация устройства отложена: register HTTP 401: "who")");
    EXPECT_FALSE(load_device_config().last_register_ok);

    register_status = 200;
    run_awaitable(pull_once(state));
    run_awaitable(pull_once(state));
    EXPECT_TRUE(load_device_config().last_register_ok);
    EXPECT_EQ(requests_to("/api/agent/register").size(), 2u);
    const auto requests = service.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/api/agent/register");
    EXPECT_EQ(requests[1].target, k_poll_target);
}

// How each cycle ended is kept for GET /status.
TEST_F(PullLoop, EachCycleEndIsKept)
{
    EXPECT_FALSE(last_pull());
    const auto before = unix_seconds_text();
    run_awaitable(pull_once(state));
    ASSERT_TRUE(last_pull());
    EXPECT_EQ(last_pull()->status, "no_session");
    EXPECT_EQ(last_pull()->message, "нет session token — войдите в приложении");
    EXPECT_GE(std::stoll(last_pull()->at), std::stoll(before));

    sign_in();
    struct Case {
        MockReply reply;
        const char* status;
        const char* message;
    };
    const Case cases[] = {
        {{.status = 401, .body = "gone", .content_type = "text/plain"}, "session_refused", "tasks HTTP 401: gone"},
        {{.status = 403, .body = "no", .content_type = "text/plain"}, "session_refused", "tasks HTTP 403: no"},
        {{.status = 500, .body = "down", .content_type = "text/plain"}, "error", "tasks HTTP 500: down"},
        {{.status = 200, .body = "{}"}, "ok", ""},
    };
    for (const Case& c : cases) {
        poll_reply = c.reply;
        run_awaitable(pull_once(state));
        ASSERT_TRUE(last_pull());
        EXPECT_EQ(last_pull()->status, c.status);
        EXPECT_EQ(last_pull()->message, c.message);
    }
}

}  // namespace
}  // namespace vestral::test_support
