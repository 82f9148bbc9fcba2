#pragma once

#include "backend/base/result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestral {

// What the journal knows of one channel of a task.
enum class ChannelState {
    started,  // its request may be going out; no outcome was recorded
    sent,     // the platform took the post
    failed,   // definitely not published: the platform refused, or no request left
    unknown,  // failed, but a request may have reached the platform
};

struct JournalChannel {
    std::string channel;         // the channel text as the task lists it
    std::size_t occurrence = 0;  // how often the same text came before it in the list
    ChannelState state = ChannelState::started;
    std::string message;  // the success text, or the error text
};

enum class ReportState {
    none,      // not every channel has its outcome yet
    owed,      // the report did not get a 2xx; it is sent again
    accepted,  // the service took it
};

struct JournalTask {
    std::string task_id;
    std::vector<JournalChannel> channels;  // in the order first started
    ReportState report = ReportState::none;
    std::int64_t updated_at = 0;       // Unix seconds of the last change
    std::int64_t report_tried_at = 0;  // Unix seconds of the last report sent, 0 before one

    const JournalChannel* find(std::string_view channel, std::size_t occurrence) const;
};

// Where every result of the pull loop's tasks is kept across cycles and
// restarts, so that a channel is published at most once for a task and the
// service learns every outcome: per task id, each channel marked before its
// request goes out and then its outcome, and whether the service accepted the
// report. It holds no secret and no post text. The file (tasks.json in the
// data directory) is replaced whole on each change, flushed like device.json;
// every load-change-save of the process runs under one lock. Blocking: call
// it off the event loop. A file that cannot be read as a journal is moved
// aside (tasks.json.unreadable) with a console line, and a new one begun.
namespace task_journal {

// Accepted entries, and entries whose channels never all got an outcome, are
// kept this long after their last change and at most k_keep_accepted of
// them (the oldest go first), so that a late repeat of a task is still
// recognised.
inline constexpr std::int64_t k_keep_seconds = 7 * 24 * 3600;
inline constexpr std::size_t k_keep_accepted = 500;
// Entries owing their report are kept until it is accepted, but no more than
// this many (the oldest go first, with a console line).
inline constexpr std::size_t k_keep_owed = 1000;

// The entry of a task, if the journal has one.
Result<std::optional<JournalTask>> find(const std::string& task_id);

// Records that the channel's request is about to go out.
Status mark_started(const std::string& task_id, const std::string& channel, std::size_t occurrence);

// Records the channel's outcome.
Status record_outcome(const std::string& task_id, const std::string& channel, std::size_t occurrence,
                      ChannelState state, const std::string& message);

// Records that every channel of the task has its outcome and a report is to
// be sent (owed until record_report says it was accepted).
Status record_report_due(const std::string& task_id);

// Records a report sent with the task's recorded results: accepted, or owed
// still.
Status record_report(const std::string& task_id, bool accepted);

// Up to `limit` tasks whose report is owed, the one tried longest ago first.
Result<std::vector<JournalTask>> owed_reports(std::size_t limit);

// Every entry, oldest change first.
Result<std::vector<JournalTask>> entries();

// The clock (Unix seconds) the journal stamps and prunes by; tests move it.
// Null restores the wall clock.
void set_clock(std::int64_t (*now)());

}  // namespace task_journal

}  // namespace vestral
