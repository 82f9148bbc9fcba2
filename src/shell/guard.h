#pragma once

#include "shell/builder.h"

#include <exception>
#include <functional>
#include <string_view>

typedef struct _GMainContext GMainContext;

namespace shell {

// Set before the loop runs; callbacks on any thread read it.
void set_failure_reporter(FailureReporter reporter);

// Tells the reporter of the exception; never throws.
void report_failure(std::string_view where, std::exception_ptr failure) noexcept;

// Runs the shell's or the program's code inside a callback of GLib, GTK or
// WebKit, where an exception must never arrive: it would unwind through C
// frames and end the process. False when `work` threw (and was reported).
template <class Work>
bool guarded(std::string_view where, Work&& work) noexcept
{
    try {
        std::forward<Work>(work)();
        return true;
    } catch (...) {
        report_failure(where, std::current_exception());
        return false;
    }
}

// Queues `work` onto `context`'s loop; it runs there later, never at once on
// the calling thread, even when the caller is on the loop's thread or nobody
// owns the context (g_main_context_invoke would run it inline then). A throw
// inside `work` is reported as a failure of `where`.
void dispatch_to_main(GMainContext* context, std::string_view where, std::function<void()> work);

}  // namespace shell
