#pragma once

#include "backend/base/result.h"
#include "backend/net/http_client.h"
#include "backend/platforms/post.h"
#include "backend/publishing/agent_state.h"
#include "backend/task_poll/task_records.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <set>
#include <string>
#include <vector>

// The tasks of one pull cycle: read from the poll's answer, published as the
// task journal allows, and reported to the service, with the reports that
// earlier cycles still owe.
namespace vestral::pull {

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

// A poll answer's tasks as posts, or a task that could not be read.
using PulledEntry = std::expected<PulledTask, UnreadableTask>;

// The tasks of a poll answer as posts, or the reader's error for the answer
// as a whole. Takes the body so that it is freed where this runs.
Result<std::vector<PulledEntry>> read_pulled_tasks(std::string body);

// How a task ended in this cycle: reported, left unreported, or left with the
// rest of the answer for the next cycle for want of descriptors.
enum class TaskStep { reported, not_reported, no_descriptors };

// Publishes the task's post to each of its channels in turn as the journal
// allows, keeps the agent state's record of it, and reports the outcome to
// the service. A task with something to publish is taken on only with the
// descriptors of its publication in hand.
boost::asio::awaitable<TaskStep> process_task(Cycle& cycle, AgentState& state, const PulledTask& task);

// Tells the service that a task of its answer could not be read, so that it
// stops sending it.
boost::asio::awaitable<bool> report_unreadable(Cycle& cycle, const UnreadableTask& task);

// The tasks whose report the service accepted in this cycle.
using AcceptedTasks = std::set<std::string>;

// Sends again, before the poll, reports that earlier cycles could not
// deliver.
boost::asio::awaitable<void> send_owed_reports(Cycle& cycle, AcceptedTasks& accepted);

}  // namespace vestral::pull
