#include "backend/runtime/panic_hook.h"

#include "backend/base/action_log.h"
#include "backend/base/output_writer.h"

#include <atomic>
#include <cstdlib>
#include <string>

// The source tree the program was built from, with a trailing "/".
#ifndef VESTRAL_SOURCE_ROOT
#define VESTRAL_SOURCE_ROOT ""
#endif

namespace vestral {
namespace {

std::atomic<std::terminate_handler> g_previous{nullptr};
std::atomic<bool> g_installed{false};

std::string exception_message(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown exception";
    }
}

[[noreturn]] void panic_terminate()
{
    if (auto failure = std::current_exception()) {
        report_panic("std::terminate", exception_message(failure));
    } else {
        report_panic("std::terminate", "terminate called without an active exception");
    }
    // The process ends below: the line must be in the file (and on standard
    // error, before the standard handler's report) first.
    flush_output();
    if (auto previous = g_previous.load(); previous != nullptr) {
        previous();
    }
    std::abort();
}

}  // namespace

void install_panic_hook()
{
    if (g_installed.exchange(true)) {
        return;
    }
    g_previous.store(std::set_terminate(panic_terminate));
}

void report_panic(std::string_view where, std::string_view message)
{
    std::string line = "PANIC: ";
    line.append(where).append(": ").append(message);
    append_log(line);
}

void report_panic(std::string_view where, std::exception_ptr failure)
{
    report_panic(where, exception_message(failure));
}

std::string describe_location(const std::source_location& location)
{
    std::string_view file = location.file_name();
    // The compiler sees absolute paths; the part below the source tree is
    // what a reader of the log can look up.
    const std::string_view root = VESTRAL_SOURCE_ROOT;
    if (!root.empty() && file.starts_with(root)) {
        file.remove_prefix(root.size());
    }
    // A compiler cache may hand the compiler paths relative to the build
    // folder ("../src/..."), which lies in or beside the source tree.
    while (file.starts_with("../")) {
        file.remove_prefix(3);
    }
    return std::string(file) + ":" + std::to_string(location.line()) + ":" + std::to_string(location.column());
}

TaskPanicReporter log_task_panic(std::string_view task, std::source_location location)
{
    return TaskPanicReporter("task `" + std::string(task) + "` spawned at " + describe_location(location));
}

}  // namespace vestral
