#include "backend/task_poll/pull_loop.h"

#include "backend/base/config.h"
#include "backend/base/console.h"
#include "backend/base/text.h"
#include "backend/device_register/device_register.h"
#include "backend/net/http_client.h"
#include "backend/net/status_reason.h"
#include "backend/ob_auth/service_api.h"
#include "backend/runtime/blocking.h"
#include "backend/runtime/named_task.h"
#include "backend/runtime/runtime.h"
#include "backend/security_service/device_config.h"
#include "backend/security_service/secret_store.h"
#include "backend/security_service/store_job.h"
#include "backend/task_poll/cycle_tasks.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace vestral {
namespace {

using pull::AcceptedTasks;
using pull::Cycle;
using pull::PulledEntry;
using pull::TaskStep;

// How much of a refused poll's body the outcome line quotes.
constexpr std::size_t k_poll_body_quote_chars = 200;

constexpr unsigned k_poll_limit = 5;

// A poll answer holds up to k_poll_limit tasks, and a task's post may carry
// its pictures as data URLs (the agent takes posts of up to 32 MiB from the
// UI), so the cycle's client reads far longer answers than a platform's.
constexpr std::size_t k_poll_answer_limit = std::size_t{k_poll_limit} * (std::size_t{32} << 20);

// Why a cycle ended early, as GET /status tells it.
struct CycleFailure {
    std::string status;  // "no_session", "session_refused" or "error"
    std::string message;
};

std::unexpected<CycleFailure> cycle_failed(std::string message, std::string status = "error")
{
    return std::unexpected<CycleFailure>(CycleFailure{.status = std::move(status), .message = std::move(message)});
}

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds delay)
{
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

struct Identity {
    Result<std::optional<std::string>> session;
    std::string device_id;
    bool registered = false;
};

// One poll of the service and the processing of every task it returned, one
// after another, after the reports still owed. Gives the number of tasks
// whose report the service accepted in the cycle, or why the cycle failed.
boost::asio::awaitable<std::expected<std::size_t, CycleFailure>> run_pull_cycle(SharedAgentState state)
{
    // Nobody asked for this cycle: a keyring whose unlock was refused is not
    // asked again here, only reported.
    auto identity = run_store(
        [] {
            Identity read{.session = read_session_token(), .device_id = {}, .registered = false};
            if (read.session && *read.session) {
                read.device_id = get_or_create_device_id();
                read.registered = load_device_config().last_register_ok;
            }
            return read;
        },
        StoreCaller::Background);
    Identity read = co_await named_task(identity);
    if (!read.session) {
        // A session may well exist: the store that holds its key could not be read.
        co_return cycle_failed("session token: " + read.session.error());
    }
    std::optional<std::string>& token = *read.session;
    if (!token) {
        co_return cycle_failed("нет session token — войдите в приложении", "no_session");
    }
    if (!read.registered) {
        auto registration = device_registration_task(k_agent_port);
        co_await named_task(registration);
    }

    const PullTiming timing = pull_timing();
    auto client = net::HttpClient::create({
        .timeout = timing.answer_limit,
        .max_body = k_poll_answer_limit,
        .reservation = {},
        .connect_timeout = timing.request_timeout,
        .stall_timeout = std::max(std::chrono::seconds(1),
                                  std::chrono::ceil<std::chrono::seconds>(timing.request_timeout)),
        .sends = {},
    });
    if (!client) {
        co_return cycle_failed(client.error());
    }
    Cycle cycle{.client = *client, .token = std::move(*token), .device_id = std::move(read.device_id)};

    AcceptedTasks accepted;
    auto owed = pull::send_owed_reports(cycle, accepted);
    co_await named_task(owed);

    // The device id goes into the query as stored: the service knows it in
    // that form, and the ids this program makes need no escaping.
    net::Request request{
        .method = "GET",
        .url = service::url("/api/agent/tasks") + "?device_id=" + cycle.device_id +
               "&limit=" + std::to_string(k_poll_limit),
        .headers = {service::accept_json(), service::bearer(cycle.token)},
        .body = {},
    };
    auto answer = co_await cycle.client.send(request);
    if (!answer) {
        co_return cycle_failed("tasks GET: " + answer.error());
    }
    // A body cut off, timed out or past the limit is the transfer's failure,
    // whatever the status said; its empty remains are no JSON to judge.
    if (!answer->body_error.empty()) {
        co_return cycle_failed("tasks GET: " + answer->body_error);
    }
    if (!net::is_success_status(answer->status)) {
        const bool refused = answer->status == 401 || answer->status == 403;
        co_return cycle_failed("tasks HTTP " + std::to_string(answer->status) + ": " +
                                   std::string(text::prefix_chars(answer->body, k_poll_body_quote_chars)),
                               refused ? "session_refused" : "error");
    }
    // An answer may run to k_poll_answer_limit, and reading that many bytes
    // would hold this worker, which also accepts the agent's connections, for
    // as long: the body moves to the blocking pool, is read there and freed
    // there, and only the posts come back.
    auto read_answer = run_blocking(
        [body = std::move(answer->body)]() mutable { return pull::read_pulled_tasks(std::move(body)); });
    auto tasks = co_await named_task(read_answer);
    if (!tasks) {
        co_return cycle_failed("tasks JSON: " + tasks.error());
    }

    // A task listed twice in one answer is processed once.
    std::set<std::string> seen;
    for (const PulledEntry& entry : *tasks) {
        if (!entry) {
            if (entry.error().task_id && !seen.insert(*entry.error().task_id).second) {
                continue;
            }
            auto report = pull::report_unreadable(cycle, entry.error());
            if (co_await named_task(report)) {
                accepted.insert(*entry.error().task_id);
            }
            continue;
        }
        if (!seen.insert(entry->task_id).second) {
            continue;
        }
        auto process = pull::process_task(cycle, *state, *entry);
        const TaskStep step = co_await named_task(process);
        if (step == TaskStep::no_descriptors) {
            console_line(
                "⏸️ Pull: нет свободных файловых дескрипторов — задача " +
                entry->task_id + " и следующие оставлены до следующего цикла");
            break;
        }
        if (step == TaskStep::reported) {
            accepted.insert(entry->task_id);
        }
    }
    co_return accepted.size();
}

}  // namespace

boost::asio::awaitable<void> pull_once(SharedAgentState state)
{
    auto cycle = run_pull_cycle(state);
    const auto outcome = co_await named_task(cycle);
    PullCycleState ended{.status = "ok", .message = "", .at = ""};
    if (!outcome) {
        console_line("ℹ️ Pull: " + outcome.error().message);
        ended.status = outcome.error().status;
        ended.message = outcome.error().message;
    } else if (*outcome > 0) {
        console_line("✅ Pull: обработано задач: " + std::to_string(*outcome));
    }
    ended.at = unix_seconds_text();
    auto keep = state->set_last_pull(std::move(ended));
    co_await named_task(keep);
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
