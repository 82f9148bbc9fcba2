#pragma once

#include "backend/base/result.h"
#include "backend/json/reader.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vestral {

// One publishing task as the service hands it out in a poll answer.
struct AgentTask {
    std::string task_id;
    std::string publish_id;
    std::string title;
    std::string text;
    std::optional<std::vector<std::string>> media;
    std::vector<std::string> platforms;  // platform names or channel keys, unchecked
    std::optional<std::string> scheduled_time;
};

// The answer to a task poll.
struct TasksResponse {
    std::vector<AgentTask> tasks;
};

// A task of a poll answer that could not be read: the reader's message, and
// its task id when that much of it could be read.
struct UnreadableTask {
    std::optional<std::string> task_id;
    std::string error;
};

// One entry of a poll answer: the task, or why it could not be read.
using PolledTask = std::expected<AgentTask, UnreadableTask>;

// The tasks of a poll answer body, in the answer's order, each read on its
// own so that one bad task holds back no other. Fails only when the answer
// as a whole is no valid JSON, or no object or array of that form.
Result<std::vector<PolledTask>> read_tasks_response(std::string_view text);

}  // namespace vestral

namespace vestral::json {

template <>
struct Record<AgentTask> {
    static constexpr std::string_view name = "AgentTask";
    static constexpr auto fields = std::make_tuple(
        field("task_id", &AgentTask::task_id, Presence::Required),
        field("publish_id", &AgentTask::publish_id, Presence::Required),
        field("title", &AgentTask::title, Presence::Defaulted),
        field("text", &AgentTask::text, Presence::Defaulted),
        field("media", &AgentTask::media, Presence::Defaulted),
        field("platforms", &AgentTask::platforms, Presence::Defaulted),
        field("scheduled_time", &AgentTask::scheduled_time, Presence::Optional));
};

// The answer with each task left as its text.
struct TaskTexts {
    std::vector<RawText> tasks;
};

template <>
struct Record<TaskTexts> {
    static constexpr std::string_view name = "TasksResponse";
    static constexpr auto fields = std::make_tuple(field("tasks", &TaskTexts::tasks, Presence::Defaulted));
};

template <>
struct Record<TasksResponse> {
    static constexpr std::string_view name = "TasksResponse";
    static constexpr auto fields = std::make_tuple(
        field("tasks", &TasksResponse::tasks, Presence::Defaulted));
};

}  // namespace vestral::json
