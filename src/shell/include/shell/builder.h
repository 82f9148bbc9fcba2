#pragma once

#include "shell/command.h"
#include "shell/config.h"
#include "shell/plugin.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class App;

// Where a failure caught at one of the shell's C callbacks is told: the
// place ("the page message callback") and the exception's message. Without
// a reporter the shell writes a GLib warning.
using FailureReporter = std::function<void(std::string_view where, std::string_view message)>;

using SetupHook = std::function<std::expected<void, std::string>(App&)>;

// What the user is asked before a window closes while something would be
// lost by closing it now.
struct CloseQuestion {
    std::string message;      // the dialog's main line
    std::string detail;       // what closing now would mean
    std::string wait_label;   // keeps the window open
    std::string close_label;  // closes it anyway
};

// Consulted on the main thread each time the user closes a window: `ask`
// gives the question to put first, or none to close at once; `closed_anyway`
// is told when the user closes despite the question.
struct CloseGuard {
    std::function<std::optional<CloseQuestion>()> ask;
    std::function<void()> closed_anyway;
};

// A page of the shell's own that takes the place of the windows' page: a
// heading and paragraphs of plain text.
struct Notice {
    std::string title;
    std::vector<std::string> paragraphs;
};

// Shows a notice in every window; callable from any thread, and harmless
// once the application has gone.
using NoticeChannel = std::function<void(Notice)>;

// Collects the application's parts; build() makes the application or says
// why it cannot be made (no display, a broken configuration).
class Builder {
public:
    // Draws the bridge key of this run.
    Builder();

    Builder& plugin(Plugin plugin);
    Builder& invoke_handler(InvokeHandler handler);
    Builder& setup(SetupHook hook);
    // Where the web view keeps local storage and its other site data; empty
    // keeps WebKit's default.
    Builder& website_data_dir(std::filesystem::path folder);
    // Lets a WebDriver session drive the window's own web view.
    Builder& allow_automation(bool allowed);
    // Where failures caught at the shell's callbacks are told.
    Builder& failure_reporter(FailureReporter reporter);
    // What is asked before a window closes.
    Builder& close_guard(CloseGuard guard);

    std::expected<App, std::string> build(Context context);

private:
    std::expected<std::string, std::string> m_key;
    std::vector<Plugin> m_plugins;
    InvokeHandler m_handler;
    SetupHook m_setup;
    std::filesystem::path m_website_data;
    bool m_automation = false;
    FailureReporter m_reporter;
    CloseGuard m_close_guard;
};

// The built application, one instance per user session under the
// configuration's identifier. run() either becomes that instance (shows the
// windows, calls the setup hook once and runs the GTK loop on the calling
// thread until the last window closes) or, when another process already is
// it, presents that process's window and returns.
class App {
public:
    App(App&&) noexcept;
    App& operator=(App&&) noexcept;
    ~App();

    // 0 once the last window has closed or the running instance was
    // presented; 1 when the setup hook failed.
    int run();

    NoticeChannel notice_channel() const;

    struct Impl;

private:
    friend class Builder;
    explicit App(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace shell
