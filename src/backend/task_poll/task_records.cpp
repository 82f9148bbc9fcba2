#include "backend/task_poll/task_records.h"

namespace vestral {
namespace {

// The task id of a task text that could not be read whole: the member
// "task_id" of an object, or the first element of the array form, when it is
// a text.
std::optional<std::string> task_id_of(std::string_view text)
{
    const auto value = json::read_value(text);
    if (!value) {
        return std::nullopt;
    }
    const json::Value* id = nullptr;
    if (value->is_object() && value->contains("task_id")) {
        id = &(*value)["task_id"];
    } else if (value->is_array() && !value->empty()) {
        id = &(*value)[0];
    }
    if (id == nullptr || !id->is_string()) {
        return std::nullopt;
    }
    return id->get<std::string>();
}

}  // namespace

Result<std::vector<PolledTask>> read_tasks_response(std::string_view text)
{
    auto response = json::read<json::TaskTexts>(text);
    if (!response) {
        return fail(std::move(response.error()));
    }
    std::vector<PolledTask> tasks;
    tasks.reserve(response->tasks.size());
    for (const json::RawText& raw : response->tasks) {
        auto task = json::read_part<AgentTask>(text, raw);
        if (task) {
            tasks.emplace_back(std::move(*task));
        } else {
            tasks.emplace_back(std::unexpect, UnreadableTask{.task_id = task_id_of(raw.text), .error = task.error()});
        }
    }
    return tasks;
}

}  // namespace vestral
