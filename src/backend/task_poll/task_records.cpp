#include "backend/task_poll/task_records.h"

namespace vestral {

Result<std::vector<AgentTask>> read_tasks_response(std::string_view text)
{
    auto response = json::read<TasksResponse>(text);
    if (!response) {
        return fail(std::move(response.error()));
    }
    return std::move(response->tasks);
}

}  // namespace vestral
