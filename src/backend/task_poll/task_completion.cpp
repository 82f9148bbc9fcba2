/*
 * Turns a task's outcome into the JSON object reported to the service, with a missing error
 * message written as null.
 */
#include "backend/task_poll/task_completion.h"

namespace vestral {

json::Value to_json(const TaskCompletion& completion)
{
    json::Value body = json::Value::object();
    body["task_id"] = completion.task_id;
    body["device_id"] = completion.device_id;
    body["success"] = completion.success;
    // An absent error_message is sent as an explicit null rather than left out.
    body["error_message"] = completion.error_message ? json::Value(*completion.error_message) : json::Value(nullptr);
    body["results"] = completion.results;
    return body;
}

}  // namespace vestral
