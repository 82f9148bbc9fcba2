#pragma once

#include <chrono>
#include <optional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace shell {

enum class CrashAction { Reload, ShowError };

// Decides what follows the end of a view's web process: the first end is
// answered with a reload; another within `k_window` of the previous one
// shows an error page, so a page that ends its process at once cannot keep
// the window reloading.
class CrashPolicy {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds k_window{60};

    CrashAction on_end(Clock::time_point now);

private:
    std::optional<Clock::time_point> m_last_end;
};

// The plain page shown when the window's page keeps ending; `start_uri` is
// offered to open the page again by hand.
std::string crash_page(const std::string& title, const std::string& start_uri);

// Watches the view's web process and recovers as CrashPolicy says. Lives as
// long as the view.
void recover_from_crashes(WebKitWebView* view, std::string title, std::string start_uri);

}  // namespace shell
