#pragma once

#include "backend/json/writer.h"

#include <optional>
#include <string>

namespace vestral {

// The outcome of one task, reported back to the service. Sent as a generic
// object, so its members go out sorted by name.
struct TaskCompletion {
    std::string task_id;
    std::string device_id;
    bool success = true;                       // no channel failed
    std::optional<std::string> error_message;  // the last channel error, when one failed
    json::Value results = json::Value::object();  // channel text -> {"status"} or {"error", "status"}
};

json::Value to_json(const TaskCompletion& completion);

}  // namespace vestral
