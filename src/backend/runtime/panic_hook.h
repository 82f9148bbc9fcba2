#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace vestral {

// Installs the process-wide fatal-failure hook: std::terminate then writes
// "PANIC: {where}: {message}" to the action log before handing the failure to
// the handler that was installed before (the standard one by default).
// Installing twice keeps the first hook.
void install_panic_hook();

// Writes "PANIC: {where}: {message}" to the action log (and so to standard error).
void report_panic(std::string_view where, std::string_view message);

// The same line for an escaped exception; its what() is the message.
void report_panic(std::string_view where, std::exception_ptr failure);

// "src/backend/x.cpp:12:5": where a failure arose, relative to the source tree.
std::string describe_location(const std::source_location& location);

// The completion handler for co_spawn: an exception that escapes the task ends
// that task only and is logged as a PANIC line naming the task and the place
// it was spawned from.
class TaskPanicReporter {
public:
    explicit TaskPanicReporter(std::string where) : m_where(std::move(where)) {}

    template <class... Results>
    void operator()(std::exception_ptr failure, Results&&...) const
    {
        if (failure) {
            report_panic(m_where, failure);
        }
    }

private:
    std::string m_where;
};

TaskPanicReporter log_task_panic(std::string_view task,
                                 std::source_location location = std::source_location::current());

}  // namespace vestral
