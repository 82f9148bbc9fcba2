/*
 * Assembles and runs the GTK application behind the shell. Builder gathers the plugins, the
 * command handler, the hooks and the options. build checks the bridge key, the embedded files, the
 * ACL, the identifier and the display, then initialises GTK and creates the application, the
 * WebKit context and its custom scheme. App::Impl owns everything that outlives build. Its
 * activate callback creates the configured windows on the first activation and runs the setup
 * hook, while later activations only bring the first window forward. run drives the main loop, and
 * notice_channel lets other threads send notices to every window through the main context.
 */
#include "shell/builder.h"

#include "acl.h"
#include "backdrop.h"
#include "bridge.h"
#include "downloads.h"
#include "file_chooser.h"
#include "guard.h"
#include "scheme.h"
#include "window.h"

#include "glib_own/ptr.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

namespace shell {

// Holds all state shared by the windows and the GLib callbacks, which receive a raw pointer to it
// as their data. App keeps it behind a unique_ptr, so that pointer stays the same when App moves.
struct App::Impl {
    // With no website data folder the theme memory gets an empty path and remembers nothing;
    // otherwise it uses window-theme.ini in that folder. main keeps a reference to the
    // thread-default main context of the thread that builds the App.
    Impl(Context context, Bridge bridge, SetupHook setup, bool automation, CloseGuard close_guard,
         std::filesystem::path website_data)
        : context(std::move(context)),
          bridge(std::move(bridge)),
          setup(std::move(setup)),
          automation(automation),
          close_guard(std::move(close_guard)),
          theme_memory(std::make_shared<const ThemeMemory>(website_data.empty() ? std::filesystem::path()
                                                                                : website_data / "window-theme.ini")),
          main(g_main_context_ref_thread_default(), g_main_context_unref)
    {
    }

    // Every handler given this object as its data goes before it does; the
    // windows go before the context their views use.
    ~Impl()
    {
        for (const auto& session : sessions) {
            g_signal_handlers_disconnect_by_data(session.get(), this);
        }
        if (application) {
            g_signal_handlers_disconnect_by_data(application.get(), this);
        }
        if (web_context) {
            g_signal_handlers_disconnect_by_data(web_context.get(), this);
        }
        // Clearing in the body destroys the windows before any member, including application and
        // web_context.
        windows.clear();
    }

    void activate();
    void show_notice(const Notice& notice);

    Context context;
    Bridge bridge;
    SetupHook setup;
    bool automation;
    CloseGuard close_guard;
    std::shared_ptr<const ThemeMemory> theme_memory;
    std::shared_ptr<GMainContext> main;
    glib_own::ObjectPtr<GtkApplication> application;
    glib_own::ObjectPtr<WebKitWebContext> web_context;
    std::vector<glib_own::ObjectPtr<WebKitAutomationSession>> sessions;
    std::vector<std::unique_ptr<Window>> windows;
    // Set by run, since App is returned by move from build. activate passes *owner to the setup
    // hook.
    App* owner = nullptr;
    // Set to 1 when setup fails; run then reports it in place of the loop's own status.
    int exit_code = 0;
    // Lets a notice queued from another thread know whether the
    // application is still there when it runs on the main thread.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

namespace {

std::optional<std::string> display_problem()
{
    const char* x11 = g_getenv("DISPLAY");
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    // Only the case where both are unset or empty counts as no display. If a set display cannot be
    // opened, gtk_init_check fails later and build reports it with describe_display.
    if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) {
        return "no display to open: neither DISPLAY nor WAYLAND_DISPLAY is set";
    }
    return std::nullopt;
}

std::string describe_display()
{
    const char* x11 = g_getenv("DISPLAY");
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    std::string names;
    if (wayland != nullptr && *wayland != '\0') {
        names += std::string("WAYLAND_DISPLAY=") + wayland;
    }
    if (x11 != nullptr && *x11 != '\0') {
        // The Wayland entry comes first, and the X11 one is joined to it by a comma.
        names += (names.empty() ? "" : ", ") + std::string("DISPLAY=") + x11;
    }
    return names;
}

WebKitWebContext* new_web_context(const std::filesystem::path& website_data)
{
    // With no folder the context uses WebKit's defaults. Otherwise data and cache go to "data" and
    // "cache" subfolders of the given folder.
    if (website_data.empty()) {
        return webkit_web_context_new();
    }
    const std::string data = (website_data / "data").string();
    const std::string cache = (website_data / "cache").string();
    const glib_own::ObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    return webkit_web_context_new_with_website_data_manager(manager.get());
}

glib_own::ObjectPtr<WebKitWebContext> make_web_context(const std::filesystem::path& website_data,
                                                       const std::vector<std::string>& languages)
{
    glib_own::ObjectPtr<WebKitWebContext> owned(new_web_context(website_data));
    WebKitWebContext* context = owned.get();
    // The shell shows its own few pages: no cache of pages gone by, and the
    // smallest memory caches.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The web view's own controls (file choosers, date fields), number
    // formats and navigator.language follow the pages' language, not the
    // process locale.
    if (!languages.empty()) {
        // WebKit takes a null-terminated array of C strings. These point into languages, which is
        // still alive during the call.
        std::vector<const char*> names;
        for (const std::string& language : languages) {
            names.push_back(language.c_str());
        }
        names.push_back(nullptr);
        webkit_web_context_set_preferred_languages(context, names.data());
    }
    // Download handling is set on the context, so every view made from it shares that handling.
    handle_downloads(context);
    return owned;
}

WebKitWebView* automation_view_cb(WebKitAutomationSession*, App::Impl* app)
{
    // A session that asks for a web view gets the first window's view, or null if no window exists
    // yet.
    WebKitWebView* view = nullptr;
    guarded("the automation session's view callback",
            [&] { view = app->windows.empty() ? nullptr : app->windows.front()->web_view(); });
    return view;
}

void describe_session(WebKitAutomationSession* session, App::Impl* app)
{
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, app->context.identity.product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    // Reads up to three numbers, and missing parts stay 0: "2.1" gives 2.1.0, and an unreadable
    // version gives 0.0.0.
    std::sscanf(app->context.identity.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view_cb), app);
    // A reference is kept so the destructor can disconnect this handler, whose data is the Impl.
    app->sessions.emplace_back(WEBKIT_AUTOMATION_SESSION(g_object_ref(session)));
}

void automation_started_cb(WebKitWebContext*, WebKitAutomationSession* session, App::Impl* app)
{
    guarded("the automation session start", [&] { describe_session(session, app); });
}

void activate_cb(GApplication*, App::Impl* app)
{
    guarded("the application's activate callback", [&] { app->activate(); });
}

}  // namespace

// A failure to draw the key is kept and reported by build, not by the constructor.
Builder::Builder() : m_key(draw_bridge_key()) {}

Builder& Builder::plugin(Plugin plugin)
{
    m_plugins.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler)
{
    m_handler = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHook hook)
{
    m_setup = std::move(hook);
    return *this;
}

Builder& Builder::website_data_dir(std::filesystem::path folder)
{
    m_website_data = std::move(folder);
    return *this;
}

Builder& Builder::allow_automation(bool allowed)
{
    m_automation = allowed;
    return *this;
}

Builder& Builder::failure_reporter(FailureReporter reporter)
{
    m_reporter = std::move(reporter);
    return *this;
}

Builder& Builder::close_guard(CloseGuard guard)
{
    m_close_guard = std::move(guard);
    return *this;
}

std::expected<App, std::string> Builder::build(Context context)
{
    if (!m_key) {
        return std::unexpected(m_key.error());
    }
    if (!context.assets) {
        return std::unexpected(std::string("the configuration carries no embedded files"));
    }
    auto acl = Acl::resolve(context, m_plugins);
    if (!acl) {
        return std::unexpected(acl.error());
    }
    // The identifier is checked before anything is created, because gtk_application_new needs a
    // valid one.
    if (!g_application_id_is_valid(context.identity.identifier.c_str())) {
        return std::unexpected("the application identifier \"" + context.identity.identifier + "\" is not valid");
    }
    if (auto problem = display_problem()) {
        return std::unexpected(*problem);
    }
    // An empty name leaves GLib's default for it in place.
    if (!context.identity.package_name.empty()) {
        g_set_prgname(context.identity.package_name.c_str());
    }
    if (!context.identity.product_name.empty()) {
        g_set_application_name(context.identity.product_name.c_str());
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected("failed to initialise GTK: cannot open the display (" + describe_display() + ")");
    }
    g_debug("toolkit ready");
    // The reporter is installed only when build gets this far; any earlier failure returns before
    // it.
    if (m_reporter) {
        set_failure_reporter(std::move(m_reporter));
    }

    // The handler, plugins, setup hook and close guard are moved out of the Builder, while the key
    // is copied.
    Bridge bridge(*m_key, std::move(*acl), std::move(m_handler), std::move(m_plugins));
    auto impl = std::make_unique<App::Impl>(std::move(context), std::move(bridge), std::move(m_setup), m_automation,
                                            std::move(m_close_guard), m_website_data);
    impl->application.reset(
        gtk_application_new(impl->context.identity.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS));
    // The handler's data is the Impl pointer, which stays valid because App owns this same
    // allocation.
    g_signal_connect(impl->application.get(), "activate", G_CALLBACK(activate_cb), impl.get());
    impl->web_context = make_web_context(m_website_data, impl->context.languages);
    register_scheme(impl->web_context.get(),
                    SchemeContent{.assets = impl->context.assets,
                                  .content_security_policy = impl->context.content_security_policy});
    // When automation is allowed, every session the context starts is described and recorded.
    if (m_automation) {
        webkit_web_context_set_automation_allowed(impl->web_context.get(), TRUE);
        g_signal_connect(impl->web_context.get(), "automation-started", G_CALLBACK(automation_started_cb), impl.get());
    }
    return App(std::move(impl));
}

void App::Impl::activate()
{
    // A later start of the program asks this instance to come forward.
    if (!windows.empty()) {
        g_message("another start of the program: presenting its window");
        windows.front()->present();
        return;
    }
    // All windows share the application, the web context, the bridge, the close guard and the
    // theme memory. Each one gets file-chooser handling before it is shown.
    const Automation mode = automation ? Automation::On : Automation::Off;
    for (const WindowConfig& config : context.windows) {
        auto window = std::make_unique<Window>(config, WindowParts{.application = application.get(),
                                                                   .context = web_context.get(),
                                                                   .bridge = bridge,
                                                                   .automation = mode,
                                                                   .close_guard = close_guard,
                                                                   .theme_memory = theme_memory});
        handle_file_choosers(window->web_view(), GTK_WINDOW(window->widget()));
        window->show();
        windows.push_back(std::move(window));
    }
    g_debug("windows shown");
    // Setup runs only after every window is shown. If it fails, the exit code becomes 1 and the
    // application quits.
    if (setup) {
        if (auto ready = setup(*owner); !ready) {
            g_warning("setup failed: %s", ready.error().c_str());
            exit_code = 1;
            g_application_quit(G_APPLICATION(application.get()));
            return;
        }
    }
    g_debug("setup done");
}

void App::Impl::show_notice(const Notice& notice)
{
    // Every window shows the same notice.
    for (const auto& window : windows) {
        window->show_notice(notice);
    }
}

App::App(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;

int App::run()
{
    Impl& app = *m_impl;
    // owner is set here because only now does the App have the address that the setup hook will
    // receive.
    app.owner = this;
    // Registers the identifier on the session bus: the first process to do
    // so runs the windows, a later one hands its start to that one.
    const int status = g_application_run(G_APPLICATION(app.application.get()), 0, nullptr);
    // In a later process the application is remote: its activation went to the first process, so
    // its status is returned unchanged.
    if (g_application_get_is_remote(G_APPLICATION(app.application.get()))) {
        g_message("the program is running already; its window was asked to come forward");
        return status;
    }
    // A failed setup's exit code of 1 takes precedence over the loop's status.
    return app.exit_code != 0 ? app.exit_code : status;
}

NoticeChannel App::notice_channel() const
{
    Impl* app = m_impl.get();
    // The channel holds the raw Impl pointer but checks a weak_ptr to alive on the main thread
    // before using it. Since alive dies with Impl, a notice that arrives after the App is gone is
    // dropped. The shared main context stays valid for queuing either way.
    std::weak_ptr<bool> alive = app->alive;
    std::shared_ptr<GMainContext> main = app->main;
    return [app, alive = std::move(alive), main = std::move(main)](Notice notice) {
        // The notice is moved into the main-thread task, so the caller's copy is not needed
        // afterwards.
        dispatch_to_main(main.get(), "a notice for the windows", [app, alive, notice = std::move(notice)] {
            if (!alive.expired()) {
                app->show_notice(notice);
            }
        });
    };
}

}  // namespace shell
