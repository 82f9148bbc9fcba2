/*
 * Keeps the journal of pulled tasks in one JSON file, with per-channel states and each task's
 * report state stored by name through small lookup tables. Each change takes a process-wide mutex,
 * loads the whole file, alters one task's entry (created if absent), stamps it with the clock,
 * prunes and rewrites the file. Reads also load under the mutex and return copies ordered by
 * change or report time. A file that does not parse as a journal is renamed aside and the journal
 * restarts empty.
 */
#include "backend/task_poll/task_journal.h"

#include "backend/base/console.h"
#include "backend/security_service/device_config.h"
#include "backend/json/reader.h"
#include "backend/json/writer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

namespace vestral {

// Linear search for the first entry with both the same channel text and occurrence; a list naming
// "x" twice has entries with occurrences 0 and 1. Gives nullptr when none matches.
const JournalChannel* JournalTask::find(std::string_view channel, std::size_t occurrence) const
{
    for (const JournalChannel& entry : channels) {
        if (entry.channel == channel && entry.occurrence == occurrence) {
            return &entry;
        }
    }
    return nullptr;
}

namespace task_journal {
namespace {

constexpr const char* k_unreadable_suffix = ".unreadable";

// Serialises every load-change-save in the process; without it two changes could load the same
// file and the later save would drop the earlier change.
std::mutex g_journal_mutex;

std::int64_t wall_clock()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Atomic so that set_clock can swap the clock while other threads stamp entries.
std::atomic<std::int64_t (*)()> g_clock{&wall_clock};

std::int64_t now()
{
    return g_clock.load()();
}

// A state as the file names it.
template <class State>
struct Named {
    State state;
    const char* name;
};

constexpr Named<ChannelState> k_state_names[] = {
    {ChannelState::started, "started"},
    {ChannelState::sent, "sent"},
    {ChannelState::failed, "failed"},
    {ChannelState::unknown, "unknown"},
};

constexpr Named<ReportState> k_report_names[] = {
    {ReportState::none, "none"},
    {ReportState::owed, "owed"},
    {ReportState::accepted, "accepted"},
};

template <class Table, class State>
const char* name_of(const Table& table, State state)
{
    for (const auto& entry : table) {
        if (entry.state == state) {
            return entry.name;
        }
    }
    // A state missing from the table is written under the table's first name ("started" or
    // "none").
    return table[0].name;
}

// On a non-string or an unknown name this returns false and leaves `state` as it was.
template <class Table, class State>
bool state_of(const Table& table, const json::Value& value, State& state)
{
    if (!value.is_string()) {
        return false;
    }
    for (const auto& entry : table) {
        if (value.get<std::string>() == entry.name) {
            state = entry.state;
            return true;
        }
    }
    return false;
}

std::filesystem::path journal_file()
{
    return data_dir() / k_task_journal_file;
}

json::Value to_json(const JournalTask& task)
{
    json::Value channels = json::Value::array();
    for (const JournalChannel& channel : task.channels) {
        channels.push_back({{"channel", channel.channel},
                            {"occurrence", channel.occurrence},
                            {"state", name_of(k_state_names, channel.state)},
                            {"message", channel.message}});
    }
    return {{"task_id", task.task_id},
            {"channels", std::move(channels)},
            {"report", name_of(k_report_names, task.report)},
            {"updated_at", task.updated_at},
            {"report_tried_at", task.report_tried_at}};
}

// task_id, a channels array and a known report name are required; any malformed channel rejects
// the whole task, which may by then be partly filled.
bool from_json(const json::Value& value, JournalTask& task)
{
    if (!value.is_object() || !value.contains("task_id") || !value["task_id"].is_string() ||
        !value.contains("channels") || !value["channels"].is_array() || !value.contains("report") ||
        !state_of(k_report_names, value["report"], task.report)) {
        return false;
    }
    task.task_id = value["task_id"].get<std::string>();
    // Missing stamps read as 0, so prune treats such an entry as older than k_keep_seconds and
    // drops it unless its report is owed.
    task.updated_at = value.value("updated_at", std::int64_t{0});
    task.report_tried_at = value.value("report_tried_at", std::int64_t{0});
    for (const json::Value& item : value["channels"]) {
        JournalChannel channel;
        if (!item.is_object() || !item.contains("channel") || !item["channel"].is_string() ||
            !item.contains("occurrence") || !item["occurrence"].is_number_unsigned() || !item.contains("state") ||
            !state_of(k_state_names, item["state"], channel.state) || !item.contains("message") ||
            !item["message"].is_string()) {
            return false;
        }
        channel.channel = item["channel"].get<std::string>();
        channel.occurrence = item["occurrence"].get<std::size_t>();
        channel.message = item["message"].get<std::string>();
        task.channels.push_back(std::move(channel));
    }
    return true;
}

// The journal as stored, oldest change first. A file that is no journal is
// moved aside, so that nothing of it is lost, and the journal begins anew.
// The caller holds g_journal_mutex.
Result<std::vector<JournalTask>> load_locked()
{
    const std::filesystem::path file = journal_file();
    std::error_code missing;
    // Only a clean "does not exist" means an empty journal; if the check itself fails, the open
    // below decides.
    if (!std::filesystem::exists(file, missing) && !missing) {
        return std::vector<JournalTask>{};
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return fail("tasks.json: cannot be opened");
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return fail("tasks.json: cannot be read");
    }
    in.close();

    std::vector<JournalTask> tasks;
    const auto parsed = json::read_value(bytes);
    // One unreadable task makes the whole file unreadable, not just that entry.
    bool readable = parsed && parsed->is_object() && parsed->contains("tasks") && (*parsed)["tasks"].is_array();
    if (readable) {
        for (const json::Value& item : (*parsed)["tasks"]) {
            JournalTask task;
            if (!from_json(item, task)) {
                readable = false;
                break;
            }
            tasks.push_back(std::move(task));
        }
    }
    if (!readable) {
        std::error_code ignored;
        // A failed rename is ignored; the journal starts empty either way.
        std::filesystem::rename(file, file.string() + k_unreadable_suffix, ignored);
        console_line("⚠️ Журнал задач tasks.json не читается; он сохранён как tasks.json.unreadable, начат "
                     "новый");
        tasks.clear();
    }
    return tasks;
}

// Drops what is kept no longer: accepted and unfinished entries after
// k_keep_seconds or beyond k_keep_accepted, owed ones beyond k_keep_owed.
void prune(std::vector<JournalTask>& tasks, std::int64_t at)
{
    // Oldest change first, so that walking backwards visits the newest first.
    std::stable_sort(tasks.begin(), tasks.end(),
                     [](const JournalTask& a, const JournalTask& b) { return a.updated_at < b.updated_at; });
    std::size_t kept_owed = 0;
    std::size_t kept_other = 0;
    std::vector<JournalTask> kept;
    // Newest first, so that the counts keep the newest.
    for (auto task = tasks.rbegin(); task != tasks.rend(); ++task) {
        if (task->report == ReportState::owed) {
            if (++kept_owed > k_keep_owed) {
                console_line("⚠️ Журнал задач: отчёт о задаче " + task->task_id +
                             " не доставлен и удалён из журнала");
                continue;
            }
        } else if (at - task->updated_at > k_keep_seconds || ++kept_other > k_keep_accepted) {
            continue;
        }
        kept.push_back(std::move(*task));
    }
    // Restores oldest-first order after the newest-first walk.
    std::reverse(kept.begin(), kept.end());
    tasks = std::move(kept);
}

Status save_locked(std::vector<JournalTask>& tasks)
{
    // Pruning on every save caps the file at 1000 owed plus 500 other entries.
    prune(tasks, now());
    json::Value list = json::Value::array();
    for (const JournalTask& task : tasks) {
        list.push_back(to_json(task));
    }
    const json::Value document = {{"tasks", std::move(list)}};
    if (Status written = replace_data_file(k_task_journal_file, json::dump_compact(document)); !written) {
        return fail("tasks.json: " + written.error());
    }
    return {};
}

// The returned reference is valid only until the vector next changes; change_task uses it before
// save_locked reorders the tasks.
JournalTask& entry_of(std::vector<JournalTask>& tasks, const std::string& task_id)
{
    for (JournalTask& task : tasks) {
        if (task.task_id == task_id) {
            return task;
        }
    }
    JournalTask fresh;
    fresh.task_id = task_id;
    tasks.push_back(std::move(fresh));
    return tasks.back();
}

// Loads, lets `change` alter the task's entry, stamps it and saves.
template <class Change>
Status change_task(const std::string& task_id, Change change)
{
    // The lock covers load, change and save together, so no other change can slip between them.
    std::lock_guard lock(g_journal_mutex);
    auto tasks = load_locked();
    if (!tasks) {
        return fail(std::move(tasks.error()));
    }
    JournalTask& task = entry_of(*tasks, task_id);
    change(task);
    // Stamped even when the change altered nothing, such as record_report_due on an already owed
    // task, so updated_at still moves and the file is rewritten.
    task.updated_at = now();
    return save_locked(*tasks);
}

}  // namespace

// A missing entry gives an empty optional; only an unopenable or unreadable file gives an error.
Result<std::optional<JournalTask>> find(const std::string& task_id)
{
    std::lock_guard lock(g_journal_mutex);
    auto tasks = load_locked();
    if (!tasks) {
        return fail(std::move(tasks.error()));
    }
    for (JournalTask& task : *tasks) {
        if (task.task_id == task_id) {
            return std::optional<JournalTask>(std::move(task));
        }
    }
    return std::optional<JournalTask>{};
}

Status mark_started(const std::string& task_id, const std::string& channel, std::size_t occurrence)
{
    // Calling this again for a recorded channel resets it to started and clears its message.
    return record_outcome(task_id, channel, occurrence, ChannelState::started, "");
}

Status record_outcome(const std::string& task_id, const std::string& channel, std::size_t occurrence,
                      ChannelState state, const std::string& message)
{
    // A known channel and occurrence is updated in place, keeping its position; a new one is
    // appended, so channels stay in the order first started.
    return change_task(task_id, [&](JournalTask& task) {
        for (JournalChannel& entry : task.channels) {
            if (entry.channel == channel && entry.occurrence == occurrence) {
                entry.state = state;
                entry.message = message;
                return;
            }
        }
        task.channels.push_back(
            JournalChannel{.channel = channel, .occurrence = occurrence, .state = state, .message = message});
    });
}

Status record_report_due(const std::string& task_id)
{
    return change_task(task_id, [](JournalTask& task) {
        // Only none becomes owed; an accepted report is not reopened by a repeat.
        if (task.report == ReportState::none) {
            task.report = ReportState::owed;
        }
    });
}

Status record_report(const std::string& task_id, bool accepted)
{
    return change_task(task_id, [accepted](JournalTask& task) {
        // Overwrites any earlier report state, and the new report_tried_at moves a still-owed task
        // behind the others in owed_reports.
        task.report = accepted ? ReportState::accepted : ReportState::owed;
        task.report_tried_at = now();
    });
}

Result<std::vector<JournalTask>> owed_reports(std::size_t limit)
{
    // Goes through entries(), so the filtering and sorting happen on a copy after the lock is
    // released.
    auto tasks = entries();
    if (!tasks) {
        return tasks;
    }
    std::erase_if(*tasks, [](const JournalTask& task) { return task.report != ReportState::owed; });
    // Stable, so tasks never tried (stamp 0) keep their oldest-change-first order; a limit of 0
    // gives an empty list.
    std::stable_sort(tasks->begin(), tasks->end(),
                     [](const JournalTask& a, const JournalTask& b) { return a.report_tried_at < b.report_tried_at; });
    if (tasks->size() > limit) {
        tasks->resize(limit);
    }
    return tasks;
}

Result<std::vector<JournalTask>> entries()
{
    std::lock_guard lock(g_journal_mutex);
    auto tasks = load_locked();
    if (tasks) {
        // The order is set here rather than trusted from the file.
        std::stable_sort(tasks->begin(), tasks->end(),
                         [](const JournalTask& a, const JournalTask& b) { return a.updated_at < b.updated_at; });
    }
    return tasks;
}

void set_clock(std::int64_t (*clock)())
{
    // Passing null falls back to the wall clock, so g_clock is never null.
    g_clock.store(clock != nullptr ? clock : &wall_clock);
}

}  // namespace task_journal
}  // namespace vestral
