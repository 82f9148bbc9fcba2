#include "backend/task_poll/cycle_tasks.h"

#include "backend/base/console.h"
#include "backend/net/body_quote.h"
#include "backend/net/status_reason.h"
#include "backend/ob_auth/service_api.h"
#include "backend/publishing/publication.h"
#include "backend/runtime/blocking.h"
#include "backend/runtime/descriptor_budget.h"
#include "backend/runtime/named_task.h"
#include "backend/task_poll/task_completion.h"
#include "backend/task_poll/task_journal.h"

#include <optional>
#include <utility>

namespace vestral::pull {
namespace {

// Reports still owed from earlier cycles, sent before each poll.
constexpr std::size_t k_owed_reports_per_cycle = 5;

// The result of a channel whose request was about to go out when the agent
// stopped: nobody knows whether the platform has the post.
constexpr const char* k_stopped_while_sending =
    "агент был остановлен во время отправки в канал; пост, возможно, уже опубликован";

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

}  // namespace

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

}  // namespace vestral::pull
