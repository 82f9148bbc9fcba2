/*
 * Reloads a view whose web process ended, and loads a local error page instead when the process
 * ends again within CrashPolicy::k_window of the previous end. recover_from_crashes attaches a
 * heap Recovery holding the policy, title and start address to the view's termination signal. GLib
 * frees that Recovery through free_recovery when the handler is disconnected. Each end passes
 * through guarded to recover, which asks the policy whether to reload or to show crash_page.
 */
#include "crash_recovery.h"

#include "guard.h"

#include "glib_own/ptr.h"

#include <webkit2/webkit2.h>

namespace shell {
namespace {

struct Recovery {
    CrashPolicy policy;
    std::string title;
    std::string start_uri;
};

const char* reason_text(WebKitWebProcessTerminationReason reason)
{
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
        return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
        return "was ended by the program";
    }
    // Reached for any reason value the switch does not list.
    return "ended";
}

std::string escape_html(const std::string& text)
{
    const glib_own::Ptr<char> escaped(g_markup_escape_text(text.c_str(), -1));
    return escaped.get();
}

void recover(WebKitWebView* view, WebKitWebProcessTerminationReason reason, Recovery& recovery)
{
    // The program itself ended the process; it decides what the view shows.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
        g_message("the page's web process %s", reason_text(reason));
        return;
    }
    const CrashAction action = recovery.policy.on_end(CrashPolicy::Clock::now());
    if (action == CrashAction::Reload) {
        g_message("the page's web process %s; reloading the page", reason_text(reason));
        webkit_web_view_reload(view);
        return;
    }
    g_message("the page's web process %s again within %llds; showing the error page", reason_text(reason),
              static_cast<long long>(CrashPolicy::k_window.count()));
    // The page is loaded as inline HTML with about:blank as its base, so it needs nothing from the
    // ended page; the title and start address are escaped into it.
    webkit_web_view_load_html(view, crash_page(recovery.title, recovery.start_uri).c_str(), "about:blank");
}

void web_process_terminated_cb(WebKitWebView* view, WebKitWebProcessTerminationReason reason, Recovery* recovery)
{
    guarded("the web process end callback", [&] { recover(view, reason, *recovery); });
}

void free_recovery(gpointer data, GClosure*)
{
    delete static_cast<Recovery*>(data);
}

}  // namespace

CrashAction CrashPolicy::on_end(Clock::time_point now)
{
    // Ends at 0s and 30s give Reload, then ShowError, because 30s is under 60s; a further end at
    // 100s is 70s after the 30s one and reloads again. Every end is recorded, so each one restarts
    // the window.
    const bool recent = m_last_end && now - *m_last_end < k_window;
    m_last_end = now;
    return recent ? CrashAction::ShowError : CrashAction::Reload;
}

std::string crash_page(const std::string& title, const std::string& start_uri)
{
    return "<!DOCTYPE html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>" + escape_html(title) +
           "</title><style>body{font:16px sans-serif;margin:48px;max-width:40em;color:#222}</style></head><body>"
           "<h1 id=\"crashTitle\">Страница не отвечает</h1>"
           "<p id=\"crashText\">Страница программы дважды подряд завершилась с ошибкой.</p><p><a id=\"crashReload\" href=\"" +
           escape_html(start_uri) + "\">Открыть страницу снова</a></p></body></html>";
}

void recover_from_crashes(WebKitWebView* view, std::string title, std::string start_uri)
{
    // The empty braces start the policy with no previous end, so the first end of a view's process
    // always reloads.
    g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(web_process_terminated_cb),
                          new Recovery{{}, std::move(title), std::move(start_uri)}, free_recovery, GConnectFlags{});
}

}  // namespace shell
