#include "backend/task_poll/pull_loop.h"

#include "backend/base/config.h"
#include "backend/base/console.h"
#include "backend/base/text.h"
#include "backend/device_register/device_register.h"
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
#include "backend/task_poll/task_journal.h"
#include "backend/task_poll/task_records.h"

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

// How much of a refused poll's body the outcome line quotes.
constexpr std::size_t k_poll_body_quote_chars = 200;

constexpr unsigned k_poll_limit = 5;

// A poll answer holds up to k_poll_limit tasks, and a task's post may carry
// its pictures as data URLs (the agent takes posts of up to 32 MiB from the
// UI), so the cycle's client reads far longer answers than a platform's.
constexpr std::size_t k_poll_answer_limit = std::size_t{k_poll_limit} * (std::size_t{32} << 20);

// Reports still owed from earlier cycles, sent before each poll.
constexpr std::size_t k_owed_reports_per_cycle = 5;

// The result of a channel whose request was about to go out when the agent
// stopped: nobody knows whether the platform has the post.
constexpr const char* k_stopped_while_sending =
    "агент был остановлен во время отправки в канал; пост, возможно, уже опубликован";

// What one cycle shares between its requests.
struct Cycle {
    net::HttpClient& client;
    std::string token;
    std::string device_id;
};

// Why a cycle ended early, as GET /status tells it.
struct CycleFailure {
    std::string status;  // "no_session", "session_refused" or "error"
    std::string message;
};

std::unexpected<CycleFailure> cycle_failed(std::string message, std::string status = "error")
{
    return std::unexpected<CycleFailure>(CycleFailure{.status = std::move(status), .message = std::move(message)});
}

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

// A poll answer's tasks as posts, or a task that could not be read.
using PulledEntry = std::expected<PulledTask, UnreadableTask>;

// The tasks of a poll answer as posts, or the reader's error for the answer
// as a whole. Takes the body so that it is freed where this runs.
Result<std::vector<PulledEntry>> read_pulled_tasks(std::string body)
{
    auto tasks = read_tasks_response(body);
    if (!tasks) {
        return fail(std::move(tasks.error()));
    }
    std::vector<PulledEntry> pulled;
    pulled.reserve(tasks->size());
    for (PolledTask& task : *tasks) {
        if (task) {
            pulled.emplace_back(pulled_from(std::move(*task)));
        } else {
            pulled.emplace_back(std::unexpect, std::move(task.error()));
        }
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

TaskCompletion completion_of(const std::string& task_id, const std::string& device_id,
                             const std::vector<ChannelOutcome>& outcomes)
{
    TaskCompletion completion;
    completion.task_id = task_id;
    completion.device_id = device_id;
    for (const auto& [platform, outcome] : outcomes) {
        if (outcome) {
            completion.results[platform] = json::Value{{"status", *outcome}};
        } else {
            completion.success = false;
            completion.error_message = outcome.error();
            completion.results[platform] = json::Value{{"error", outcome.error()}, {"status", "error"}};
        }
    }
    return completion;
}

// The recorded results of a task, in the order its channels were first
// started.
std::vector<ChannelOutcome> recorded_outcomes(const JournalTask& task)
{
    std::vector<ChannelOutcome> outcomes;
    for (const JournalChannel& channel : task.channels) {
        if (channel.state == ChannelState::sent) {
            outcomes.push_back({channel.channel, PublishOutcome(channel.message)});
        } else {
            outcomes.push_back(
                {channel.channel, fail(channel.state == ChannelState::started ? std::string(k_stopped_while_sending)
                                                                              : channel.message)});
        }
    }
    return outcomes;
}

// Sends the completion report. Fails when the service does not accept it.
boost::asio::awaitable<Status> send_report(Cycle& cycle, const TaskCompletion& completion)
{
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

void warn_journal(const Status& saved)
{
    if (!saved) {
        console_line("⚠️ Журнал задач не записан: " + saved.error());
    }
}

// Sends the report of a task whose results the journal holds and records
// whether the service accepted it.
boost::asio::awaitable<Status> report_recorded(Cycle& cycle, const std::string& task_id,
                                               const std::vector<ChannelOutcome>& outcomes)
{
    const TaskCompletion completion = completion_of(task_id, cycle.device_id, outcomes);
    auto send = send_report(cycle, completion);
    const Status sent = co_await named_task(send);
    auto record = run_blocking(
        [task_id, accepted = sent.has_value()] { return task_journal::record_report(task_id, accepted); });
    warn_journal(co_await named_task(record));
    co_return sent;
}

// The journal's side of a task's publication: each channel is marked before
// its request goes out and its outcome recorded after; a channel already
// sent, or whose outcome is unknown, is never published again and its
// recorded outcome stands; one that definitely failed is published again.
class JournalRecorder final : public ChannelRecorder {
public:
    JournalRecorder(std::string task_id, std::optional<JournalTask> entry)
        : m_task_id(std::move(task_id)), m_entry(std::move(entry))
    {
    }

    // Whether the post is to be published, rather than only its recorded
    // outcomes reported: a task new to the journal, or one with a channel
    // that is to be sent.
    bool has_work(const std::vector<std::string>& channels) const
    {
        if (!m_entry) {
            return true;
        }
        for (std::size_t index = 0; index < channels.size(); ++index) {
            const std::size_t occurrence = occurrence_of(channels, index);
            const JournalChannel* known = m_entry ? m_entry->find(channels[index], occurrence) : nullptr;
            if (known == nullptr || known->state == ChannelState::failed) {
                return true;
            }
        }
        return false;
    }

    boost::asio::awaitable<std::optional<PublishOutcome>> before(const std::string& channel,
                                                                 std::size_t occurrence) override
    {
        const JournalChannel* known = m_entry ? m_entry->find(channel, occurrence) : nullptr;
        if (known != nullptr && known->state == ChannelState::sent) {
            co_return PublishOutcome(known->message);
        }
        if (known != nullptr && known->state == ChannelState::unknown) {
            co_return PublishOutcome(fail(known->message));
        }
        if (known != nullptr && known->state == ChannelState::started) {
            // An earlier run of the agent stopped between the mark and the outcome.
            auto record = run_blocking([task_id = m_task_id, channel, occurrence] {
                return task_journal::record_outcome(task_id, channel, occurrence, ChannelState::unknown,
                                                    k_stopped_while_sending);
            });
            warn_journal(co_await named_task(record));
            co_return PublishOutcome(fail(k_stopped_while_sending));
        }
        auto mark = run_blocking([task_id = m_task_id, channel, occurrence] {
            return task_journal::mark_started(task_id, channel, occurrence);
        });
        const Status marked = co_await named_task(mark);
        if (!marked) {
            // Unmarked, a post could be made twice: it is not made now.
            co_return PublishOutcome(fail("журнал задач не записан, публикация не начата: " + marked.error()));
        }
        co_return std::nullopt;
    }

    boost::asio::awaitable<void> after(const std::string& channel, std::size_t occurrence,
                                       const PublishOutcome& outcome, bool in_doubt) override
    {
        const ChannelState state = outcome ? ChannelState::sent
                                           : (in_doubt ? ChannelState::unknown : ChannelState::failed);
        auto record = run_blocking(
            [task_id = m_task_id, channel, occurrence, state, message = outcome ? *outcome : outcome.error()] {
                return task_journal::record_outcome(task_id, channel, occurrence, state, message);
            });
        warn_journal(co_await named_task(record));
    }

private:
    std::string m_task_id;
    std::optional<JournalTask> m_entry;
};

enum class TaskStep { reported, not_reported, no_descriptors };

// Publishes the task's post to each of its channels in turn as the journal
// allows, keeps the agent state's record of it, and reports the outcome to
// the service. A task with something to publish is taken on only with the
// descriptors of its publication in hand.
boost::asio::awaitable<TaskStep> process_task(Cycle& cycle, AgentState& state, const PulledTask& task)
{
    const PublishRequest& post = task.post;
    auto find = run_blocking([task_id = task.task_id] { return task_journal::find(task_id); });
    auto entry = co_await named_task(find);
    if (!entry) {
        // Without the journal a channel could be published twice.
        console_line("❌ Pull task error: " + entry.error());
        co_return TaskStep::not_reported;
    }
    JournalRecorder recorder(task.task_id, std::move(*entry));

    std::vector<ChannelOutcome> outcomes;
    if (recorder.has_work(post.platforms)) {
        SharedReservation reservation = descriptor_budget().reserve_transfer();
        if (!reservation) {
            co_return TaskStep::no_descriptors;
        }
        console_line("📥 Pull-задача: " + post.title + " (" + post.publish_id + ")");
        auto publish = publish_post(state, post, task_final_status, std::move(reservation), &recorder);
        outcomes = co_await named_task(publish);
    } else {
        console_line("📥 Pull-задача: " + post.title + " (" + post.publish_id + ") — итоги уже записаны");
        for (std::size_t index = 0; index < post.platforms.size(); ++index) {
            const std::string& channel = post.platforms[index];
            const std::size_t occurrence = occurrence_of(post.platforms, index);
            auto recorded = recorder.before(channel, occurrence);
            std::optional<PublishOutcome> known = co_await named_task(recorded);
            outcomes.push_back({channel, known ? std::move(*known) : PublishOutcome(fail(k_stopped_while_sending))});
        }
    }

    auto due = run_blocking([task_id = task.task_id] { return task_journal::record_report_due(task_id); });
    warn_journal(co_await named_task(due));
    auto report = report_recorded(cycle, task.task_id, outcomes);
    const Status reported = co_await named_task(report);
    if (!reported) {
        console_line("❌ Pull task error: " + reported.error());
        co_return TaskStep::not_reported;
    }
    co_return TaskStep::reported;
}

// Tells the service that a task of its answer could not be read, so that it
// stops sending it.
boost::asio::awaitable<bool> report_unreadable(Cycle& cycle, const UnreadableTask& task)
{
    console_line("⚠️ Pull: задача не прочитана и пропущена: " + task.error);
    if (!task.task_id) {
        co_return false;
    }
    TaskCompletion completion;
    completion.task_id = *task.task_id;
    completion.device_id = cycle.device_id;
    completion.success = false;
    completion.error_message = task.error;
    auto send = send_report(cycle, completion);
    const Status sent = co_await named_task(send);
    if (!sent) {
        console_line("❌ Pull task error: " + sent.error());
    }
    co_return sent.has_value();
}

// The tasks whose report the service accepted in this cycle.
using AcceptedTasks = std::set<std::string>;

// Sends again, before the poll, reports that earlier cycles could not
// deliver.
boost::asio::awaitable<void> send_owed_reports(Cycle& cycle, AcceptedTasks& accepted)
{
    auto owed = run_blocking([] { return task_journal::owed_reports(k_owed_reports_per_cycle); });
    auto tasks = co_await named_task(owed);
    if (!tasks) {
        console_line("❌ Pull task error: " + tasks.error());
        co_return;
    }
    for (const JournalTask& task : *tasks) {
        // Named: the report's task keeps a reference to it.
        const std::vector<ChannelOutcome> outcomes = recorded_outcomes(task);
        auto report = report_recorded(cycle, task.task_id, outcomes);
        const Status reported = co_await named_task(report);
        if (reported) {
            accepted.insert(task.task_id);
        } else {
            console_line("❌ Pull task error: " + reported.error());
        }
    }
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
    auto owed = send_owed_reports(cycle, accepted);
    co_await named_task(owed);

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
        [body = std::move(answer->body)]() mutable { return read_pulled_tasks(std::move(body)); });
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
            auto report = report_unreadable(cycle, entry.error());
            if (co_await named_task(report)) {
                accepted.insert(*entry.error().task_id);
            }
            continue;
        }
        if (!seen.insert(entry->task_id).second) {
            continue;
        }
        auto process = process_task(cycle, *state, *entry);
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
