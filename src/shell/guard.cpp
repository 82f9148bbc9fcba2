/*
 * Keeps one process-wide failure reporter behind a mutex, turns a caught exception into a message
 * for that reporter or for a GLib warning, and queues work onto a main context as one-shot idle
 * sources. report_failure copies the reporter under the lock and calls it after the lock is
 * released, so a reporter may itself call set_failure_reporter. dispatch_to_main hands a heap
 * Queued to the source, which frees it through free_queued once it is done.
 */
#include "guard.h"

#include "glib_own/ptr.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace shell {
namespace {

std::mutex g_reporter_mutex;
FailureReporter g_reporter;

std::string describe(std::exception_ptr failure)
{
    try {
        // Rethrowing is the only way to learn the stored exception's type; anything not derived
        // from std::exception gets the fixed text.
        std::rethrow_exception(std::move(failure));
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

struct Queued {
    std::string where;
    std::function<void()> work;
};

gboolean run_queued_cb(gpointer data)
{
    const auto* queued = static_cast<const Queued*>(data);
    // guarded catches a throw from work; returning G_SOURCE_REMOVE runs the source once, after
    // which GLib calls free_queued.
    guarded(queued->where, queued->work);
    return G_SOURCE_REMOVE;
}

void free_queued(gpointer data)
{
    delete static_cast<Queued*>(data);
}

}  // namespace

void set_failure_reporter(FailureReporter reporter)
{
    const std::lock_guard lock(g_reporter_mutex);
    g_reporter = std::move(reporter);
}

void report_failure(std::string_view where, std::exception_ptr failure) noexcept
{
    try {
        const std::string message = describe(std::move(failure));
        FailureReporter reporter;
        {
            const std::lock_guard lock(g_reporter_mutex);
            reporter = g_reporter;
        }
        if (reporter) {
            reporter(where, message);
        } else {
            // The "%.*s" form is used because where is a string_view with no terminator.
            g_warning("%.*s failed: %s", static_cast<int>(where.size()), where.data(), message.c_str());
        }
    } catch (...) {
        g_warning("%.*s failed, and the failure could not be reported", static_cast<int>(where.size()), where.data());
    }
}

void dispatch_to_main(GMainContext* context, std::string_view where, std::function<void()> work)
{
    // An idle source attached to the context is only ever run by whoever
    // iterates that context, which is the thread that owns its loop.
    glib_own::Ptr<GSource> source(g_idle_source_new());
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(source.get(), run_queued_cb, new Queued{std::string(where), std::move(work)}, free_queued);
    // The context takes its own reference on attach, so dropping the local Ptr leaves the source
    // alive until it has run.
    g_source_attach(source.get(), context);
}

}  // namespace shell
