#include "shell/builder.h"

#include "acl.h"
#include "bridge.h"
#include "downloads.h"
#include "file_chooser.h"
#include "guard.h"
#include "scheme.h"
#include "window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

namespace shell {
namespace {

// A signal handler given the application as its data. The application
// disconnects it when it goes, so that nothing it points to is reached
// afterwards; an object that goes first takes its handlers with it.
class Connection {
public:
    Connection(gpointer instance, const char* signal, GCallback callback, gpointer app)
        : m_instance(G_OBJECT(instance)), m_id(g_signal_connect(instance, signal, callback, app))
    {
        g_object_add_weak_pointer(m_instance, reinterpret_cast<gpointer*>(&m_instance));
    }
    ~Connection()
    {
        if (m_instance != nullptr) {
            g_signal_handler_disconnect(m_instance, m_id);
            g_object_remove_weak_pointer(m_instance, reinterpret_cast<gpointer*>(&m_instance));
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

private:
    GObject* m_instance;
    gulong m_id;
};

}  // namespace

struct App::Impl {
    Impl(Context context, Bridge bridge, SetupHook setup, bool automation)
        : context(std::move(context)), bridge(std::move(bridge)), setup(std::move(setup)), automation(automation)
    {
    }

    ~Impl()
    {
        connections.clear();
        windows.clear();
        if (web_context != nullptr) {
            g_object_unref(web_context);
        }
    }

    Context context;
    Bridge bridge;
    SetupHook setup;
    bool automation;
    WebKitWebContext* web_context = nullptr;
    std::vector<std::unique_ptr<Window>> windows;
    int open_windows = 0;
    std::vector<std::unique_ptr<Connection>> connections;

    void connect(gpointer instance, const char* signal, GCallback callback)
    {
        connections.push_back(std::make_unique<Connection>(instance, signal, callback, this));
    }
};

namespace {

std::optional<std::string> display_problem()
{
    const char* x11 = g_getenv("DISPLAY");
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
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
        names += (names.empty() ? "" : ", ") + std::string("DISPLAY=") + x11;
    }
    return names;
}

WebKitWebContext* new_web_context(const std::filesystem::path& website_data)
{
    if (website_data.empty()) {
        return webkit_web_context_new();
    }
    const std::string data = (website_data / "data").string();
    const std::string cache = (website_data / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    return context;
}

WebKitWebContext* make_web_context(const std::filesystem::path& website_data, const std::vector<std::string>& languages)
{
    WebKitWebContext* context = new_web_context(website_data);
    // The shell shows its own few pages: no cache of pages gone by, and the
    // smallest memory caches.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The web view's own controls (file choosers, date fields), number
    // formats and navigator.language follow the pages' language, not the
    // process locale.
    if (!languages.empty()) {
        std::vector<const char*> names;
        for (const std::string& language : languages) {
            names.push_back(language.c_str());
        }
        names.push_back(nullptr);
        webkit_web_context_set_preferred_languages(context, names.data());
    }
    handle_downloads(context);
    return context;
}

WebKitWebView* automation_view_cb(WebKitAutomationSession*, App::Impl* app)
{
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
    std::sscanf(app->context.identity.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    app->connect(session, "create-web-view", G_CALLBACK(automation_view_cb));
}

void automation_started_cb(WebKitWebContext*, WebKitAutomationSession* session, App::Impl* app)
{
    guarded("the automation session start", [&] { describe_session(session, app); });
}

void window_destroyed_cb(GtkWidget*, App::Impl* app)
{
    guarded("the window's destroy callback", [&] {
        if (--app->open_windows == 0) {
            gtk_main_quit();
        }
    });
}

}  // namespace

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
    if (auto problem = display_problem()) {
        return std::unexpected(*problem);
    }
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
    if (m_reporter) {
        set_failure_reporter(std::move(m_reporter));
    }

    Bridge bridge(*m_key, std::move(*acl), std::move(m_handler), std::move(m_plugins));
    auto impl = std::make_unique<App::Impl>(std::move(context), std::move(bridge), std::move(m_setup), m_automation);
    impl->web_context = make_web_context(m_website_data, impl->context.languages);
    register_scheme(impl->web_context, &impl->context);
    if (m_automation) {
        webkit_web_context_set_automation_allowed(impl->web_context, TRUE);
        impl->connect(impl->web_context, "automation-started", G_CALLBACK(automation_started_cb));
    }
    return App(std::move(impl));
}

App::App(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;

int App::run()
{
    Impl& app = *m_impl;
    const Automation automation = app.automation ? Automation::On : Automation::Off;
    for (const WindowConfig& config : app.context.windows) {
        auto window = std::make_unique<Window>(config, app.web_context, app.bridge, automation);
        app.connect(window->widget(), "destroy", G_CALLBACK(window_destroyed_cb));
        handle_file_choosers(window->web_view(), GTK_WINDOW(window->widget()));
        ++app.open_windows;
        window->show();
        app.windows.push_back(std::move(window));
    }
    g_debug("windows shown");
    if (app.setup) {
        if (auto ready = app.setup(*this); !ready) {
            g_warning("setup failed: %s", ready.error().c_str());
            return 1;
        }
    }
    g_debug("setup done");
    if (app.open_windows > 0) {
        gtk_main();
    }
    return 0;
}

}  // namespace shell
