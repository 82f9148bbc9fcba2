#include "backend/task_poll/pull_loop.h"

#include "backend/base/config.h"
#include "backend/base/console.h"
#include "backend/base/text.h"
#include "backend/net/body_quote.h"
#include "backend/net/http_client.h"
#include "backend/net/status_reason.h"
#include "backend/ob_auth/service_api.h"
#include "backend/publishing/publication.h"
#include "backend/runtime/blocking.h"
#include "backend/runtime/descriptor_budget.h"
#include "backend/runtime/named_task.h"
#include "backend/runtime/runtime.h"
#include "backend/security_service/device_config.h"
#include "backend/security_service/secret_store.h"
#include "backend/security_service/store_job.h"
#include "backend/task_poll/task_completion.h"
#include "backend/task_poll/task_records.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>

namespace vestral {
namespace {

// How much of a refused poll's body the outcome line quotes.
constexpr std::size_t k_poll_body_quote_chars = 200;

constexpr unsigned k_poll_limit = 5;

// A poll answer holds up to k_poll_limit tasks, and a task's post may carry
// its pictures as data URLs (the agent takes posts of up to 32 MiB from the
// UI), so the cycle's client reads far longer answers than a platform's.
constexpr std::size_t k_poll_answer_limit = std::size_t{k_poll_limit} * (std::size_t{32} << 20);

// What one cycle shares between its requests.
struct Cycle {
    net::HttpClient& client;
    std::string token;
    std::string device_id;
};

// One task of a poll answer as the loop publishes it. The post owns the
// task's texts, moved out of the record the answer was read into: a post
// whose pictures are data URLs holds megabytes, and they exist once.
struct PulledTask {
    std::string task_id;
    PublishRequest post;
};

PulledTask pulled_from(AgentTask&& task)
{
    return PulledTask{
        .task_id = std::move(task.task_id),
        .post =
            PublishRequest{
                .publish_id = std::move(task.publish_id),
                .title = std::move(task.title),
                .text = std::move(task.text),
                .summary = std::nullopt,
                .media = std::move(task.media),
                .platforms = std::move(task.platforms),
                .scheduled_time = std::move(task.scheduled_time),
            },
    };
}

// The tasks of a poll answer as posts, or the reader's error. Takes the body
// so that it is freed where this runs.
Result<std::vector<PulledTask>> read_pulled_tasks(std::string body)
{
    auto tasks = read_tasks_response(body);
    if (!tasks) {
        return fail(std::move(tasks.error()));
    }
    std::vector<PulledTask> pulled;
    pulled.reserve(tasks->size());
    for (AgentTask& task : *tasks) {
        pulled.push_back(pulled_from(std::move(task)));
    }
    return pulled;
}

// A pull task fails as soon as one of its channels failed.
std::string task_final_status(const std::vector<ChannelOutcome>& outcomes)
{
    for (const auto& [channel, outcome] : outcomes) {
        if (!outcome) {
            return "error";
        }
    }
    return "success";
}

// Publishes the task's post to each of its channels in turn, keeps the agent
// state's record of it, and reports the outcome to the service. Fails when the
// report is not accepted.
boost::asio::awaitable<Status> process_task(Cycle& cycle, AgentState& state, const PulledTask& task)
{
    const PublishRequest& post = task.post;
    console_line("📥 Pull-задача: " + post.title + " (" + post.publish_id + ")");
    // Without it (no descriptors left) its transfers take their own or fail.
    auto publish = publish_post(state, post, task_final_status, descriptor_budget().reserve_transfer());
    const std::vector<ChannelOutcome> outcomes = co_await named_task(publish);

    TaskCompletion completion;
    completion.task_id = task.task_id;
    completion.device_id = cycle.device_id;
    for (const auto& [platform, outcome] : outcomes) {
        if (outcome) {
            completion.results[platform] = json::Value{{"status", *outcome}};
        } else {
            completion.success = false;
            completion.error_message = outcome.error();
            completion.results[platform] = json::Value{{"error", outcome.error()}, {"status", "error"}};
        }
    }

    net::Request request{
        .method = "POST",
        .url = service::url("/api/agent/task/complete"),
        .headers = {service::content_type_json(), service::accept_json(), service::bearer(cycle.token)},
        .body = json::dump_compact(to_json(completion)),
    };
    auto answer = co_await cycle.client.send(request);
    if (!answer) {
        co_return fail("complete POST: " + answer.error());
    }
    if (!net::is_success_status(answer->status)) {
        // The service's refusal is quoted, unless its body never came whole.
        if (!answer->body_error.empty()) {
            co_return fail("complete POST: " + answer->body_error);
        }
        co_return fail("complete failed: " + net::quote_body(answer->body));
    }
    co_return Status{};
}

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds delay)
{
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<Result<std::size_t>> run_pull_cycle(SharedAgentState state)
{
    // Nobody asked for this cycle: a keyring whose unlock was refused is not
    // asked again here, only reported.
    auto identity = run_store(
        [] {
            auto session = read_session_token();
            const bool has_token = session && *session;
            return std::make_pair(std::move(session), has_token ? get_or_create_device_id() : std::string());
        },
        StoreCaller::Background);
    auto [session, device_id] = co_await named_task(identity);
    if (!session) {
        // A session may well exist: the store that holds its key could not be read.
        co_return fail("session token: " + session.error());
    }
    std::optional<std::string>& token = *session;
    if (!token) {
        co_return fail("нет session token — войдите в приложении");
    }

    auto client = net::HttpClient::create({.timeout = pull_timing().request_timeout, .max_body = k_poll_answer_limit});
    if (!client) {
        co_return fail(client.error());
    }
    Cycle cycle{.client = *client, .token = std::move(*token), .device_id = std::move(device_id)};

    // The device id goes into the query as stored: the service knows it in
    // that form, and the ids this program makes need no escaping.
    net::Request request{
        .method = "GET",
        .url = service::url("/api/agent/tasks") + "?device_id=" + cycle.device_id
               + "&limit=" + std::to_string(k_poll_limit),
        .headers = {service::accept_json(), service::bearer(cycle.token)},
        .body = {},
    };
    auto answer = co_await cycle.client.send(request);
    if (!answer) {
        co_return fail("tasks GET: " + answer.error());
    }
    // A body cut off, timed out or past the limit is the transfer's failure,
    // whatever the status said; its empty remains are no JSON to judge.
    if (!answer->body_error.empty()) {
        co_return fail("tasks GET: " + answer->body_error);
    }
    if (!net::is_success_status(answer->status)) {
        co_return fail("tasks HTTP " + std::to_string(answer->status) + ": "
                       + std::string(text::prefix_chars(answer->body, k_poll_body_quote_chars)));
    }
    // An answer may run to k_poll_answer_limit, and reading that many bytes
    // would hold this worker, which also accepts the agent's connections, for
    // as long: the body moves to the blocking pool, is read there and freed
    // there, and only the posts come back.
    auto read = run_blocking([body = std::move(answer->body)]() mutable { return read_pulled_tasks(std::move(body)); });
    auto tasks = co_await named_task(read);
    if (!tasks) {
        co_return fail("tasks JSON: " + tasks.error());
    }

    std::size_t completed = 0;
    for (const PulledTask& task : *tasks) {
        auto process = process_task(cycle, *state, task);
        const Status outcome = co_await named_task(process);
        if (outcome) {
            ++completed;
        } else {
            console_line("❌ Pull task error: " + outcome.error());
        }
    }
    co_return completed;
}

boost::asio::awaitable<void> pull_once(SharedAgentState state)
{
    auto cycle = run_pull_cycle(std::move(state));
    const auto outcome = co_await named_task(cycle);
    if (!outcome) {
        console_line("ℹ️ Pull: " + outcome.error());
    } else if (*outcome > 0) {
        console_line("✅ Pull: обработано задач: " + std::to_string(*outcome));
    }
}

boost::asio::awaitable<void> pull_task_loop(SharedAgentState state)
{
    const std::chrono::milliseconds first_delay = pull_timing().first_delay;
    auto start = sleep_for(first_delay);
    co_await named_task(start);
    // A cycle's memory goes back to the system once it is over.
    const auto executor = co_await boost::asio::this_coro::executor;
    IdleTrim& trim = IdleTrim::of(executor);
    for (;;) {
        {
            const auto busy = trim.busy(executor);
            auto once = pull_once(state);
            co_await named_task(once);
        }
        const std::chrono::milliseconds interval = pull_timing().interval;
        auto pause = sleep_for(interval);
        co_await named_task(pause);
    }
}

}  // namespace vestral
