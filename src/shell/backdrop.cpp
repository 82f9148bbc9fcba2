/*
 * Chooses and keeps the colour the window shows behind its web view until the page paints. At
 * start, start_background prefers the colour remembered for the current desktop scheme over the
 * configured one, and paint_backdrop applies it to both the view and the GTK window.
 * paint_backdrop then attaches two watches to the view. One follows theme-colour changes and
 * stores the last one once it has stayed unchanged for a short while. The other reads the page's
 * theme-color meta tag after each finished load. Both write through a shared ThemeMemory, which
 * keeps one colour per scheme in a key file.
 */
#include "backdrop.h"

#include "guard.h"

#include "glib_own/ptr.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <utility>

namespace shell {
namespace {

constexpr const char* k_group = "background";

// Each scheme has its own key under the "background" group, so a light and a dark colour can be
// kept side by side.
const char* key_of(DesktopScheme scheme)
{
    return scheme == DesktopScheme::Dark ? "dark-desktop" : "light-desktop";
}

// Uses GLib's ASCII case-insensitive compare, so "Adwaita-DARK" matches "-dark". A text shorter
// than the ending never matches.
bool ends_with_ignoring_case(std::string_view text, std::string_view end)
{
    return text.size() >= end.size() &&
           g_ascii_strncasecmp(text.data() + text.size() - end.size(), end.data(), end.size()) == 0;
}

// Each channel is scaled from 0..1 to 0..255 and rounded, so 0.5 gives 128 (127.5 + 0.5,
// truncated). Alpha is dropped, and the buffer holds "#" and six digits plus the terminator.
std::string hex_of(const GdkRGBA& colour)
{
    const auto channel = [](double value) { return static_cast<unsigned>(value * 255.0 + 0.5); };
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", channel(colour.red), channel(colour.green), channel(colour.blue));
    return text;
}

// A page may declare several colours while it starts (its markup's, then
// its script's); only the one it settles on is kept.
constexpr guint k_settle_ms = 300;

// Holds the state of one signal connection: the memory it writes to, the latest colour seen, and
// the id of the pending settle timer, which is zero when no timer is running.
struct Watch {
    std::shared_ptr<const ThemeMemory> memory;
    std::string pending;
    guint timer = 0;
};

gboolean settled_cb(gpointer data)
{
    auto* watch = static_cast<Watch*>(data);
    // The id is cleared first so that later code does not remove a source that is already ending
    // by returning G_SOURCE_REMOVE.
    watch->timer = 0;
    guarded("the page's theme colour timer", [&] { watch->memory->remember(desktop_scheme(), watch->pending); });
    return G_SOURCE_REMOVE;
}

void theme_colour_cb(WebKitWebView* view, GParamSpec*, Watch* watch)
{
    guarded("the page's theme colour callback", [&] {
        GdkRGBA colour{};
        // A page without a theme colour reports none, or a transparent one.
        if (!webkit_web_view_get_theme_color(view, &colour) || colour.alpha <= 0.0) {
            return;
        }
        watch->pending = hex_of(colour);
        g_debug("the page's theme colour is %s", watch->pending.c_str());
        // Each new colour restarts the 300 ms wait. If a page declares three colours within that
        // time, only the last one is remembered.
        if (watch->timer != 0) {
            g_source_remove(watch->timer);
        }
        watch->timer = g_timeout_add(k_settle_ms, settled_cb, watch);
    });
}

// The theme colour a page declares in its markup, read once it has loaded
// (the view reports no change of it for pages of our own scheme).
constexpr const char* k_declared_colour = "(document.querySelector('meta[name=\"theme-color\"]') || {}).content || ''";

void declared_colour_cb(GObject* view, GAsyncResult* result, gpointer data)
{
    // Takes back ownership of the heap-held shared_ptr made in loaded_cb, so it is freed whether
    // or not the answer is usable.
    const std::unique_ptr<std::shared_ptr<const ThemeMemory>> memory(
        static_cast<std::shared_ptr<const ThemeMemory>*>(data));
    guarded("the page's theme colour answer", [&] {
        const glib_own::ObjectPtr<JSCValue> value(
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr));
        // A failed script or a non-string result leaves the memory unchanged. An empty string also
        // fails normalised_colour and is ignored.
        if (!value || !jsc_value_is_string(value.get())) {
            return;
        }
        const glib_own::Ptr<char> text(jsc_value_to_string(value.get()));
        if (auto colour = normalised_colour(text ? text.get() : "")) {
            g_debug("the page's theme colour is %s", colour->c_str());
            (*memory)->remember(desktop_scheme(), *colour);
        }
    });
}

void loaded_cb(WebKitWebView* view, WebKitLoadEvent event, Watch* watch)
{
    if (event != WEBKIT_LOAD_FINISHED) {
        return;
    }
    guarded("the page's theme colour request", [&] {
        // The callback gets its own shared_ptr copy, so the memory stays alive even if the watch
        // is freed before the answer arrives.
        webkit_web_view_evaluate_javascript(view, k_declared_colour, -1, nullptr, nullptr, nullptr, declared_colour_cb,
                                            new std::shared_ptr<const ThemeMemory>(watch->memory));
    });
}

// Runs when the handler's data is released. Any pending timer is removed first, since settled_cb
// would otherwise run on a deleted watch.
void free_watch(gpointer data, GClosure*)
{
    auto* watch = static_cast<Watch*>(data);
    if (watch->timer != 0) {
        g_source_remove(watch->timer);
    }
    delete watch;
}

// The write only reports its result. On failure a warning is logged and the file keeps its
// previous content.
void written_cb(GObject* file, GAsyncResult* result, gpointer)
{
    glib_own::Ptr<GError> error;
    GError* raw = nullptr;
    if (!g_file_replace_contents_finish(G_FILE(file), result, nullptr, &raw)) {
        error.reset(raw);
        const glib_own::Ptr<char> path(g_file_get_path(G_FILE(file)));
        g_warning("the page's theme colour could not be kept in %s: %s", path.get(), error->message);
    }
}

}  // namespace

DesktopScheme scheme_of(bool prefer_dark, std::string_view theme_name)
{
    // Either the preference or the name ending makes the scheme dark: "Adwaita-dark" and
    // "Adwaita:dark" give Dark, and plain "Adwaita" without the preference gives Light. The
    // ":dark" check is case-sensitive, unlike "-dark".
    if (prefer_dark || ends_with_ignoring_case(theme_name, "-dark") || theme_name.ends_with(":dark")) {
        return DesktopScheme::Dark;
    }
    return DesktopScheme::Light;
}

DesktopScheme desktop_scheme()
{
    gboolean prefer_dark = FALSE;
    char* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
                 nullptr);
    const glib_own::Ptr<char> theme(name);
    const char* forced = g_getenv("GTK_THEME");
    // A non-empty GTK_THEME overrides the configured theme name. With neither one, the name is
    // empty and only the preference decides.
    const char* judged = forced != nullptr && *forced != '\0' ? forced : theme ? theme.get() : "";
    return scheme_of(prefer_dark != FALSE, judged);
}

ThemeMemory::ThemeMemory(std::filesystem::path file) : m_file(std::move(file)) {}

std::optional<std::string> ThemeMemory::recall(DesktopScheme scheme) const
{
    // An empty path means the memory is switched off.
    if (m_file.empty()) {
        return std::nullopt;
    }
    const glib_own::Ptr<GKeyFile> keys(g_key_file_new());
    // A missing or unreadable file counts as nothing remembered.
    if (!g_key_file_load_from_file(keys.get(), m_file.c_str(), G_KEY_FILE_NONE, nullptr)) {
        return std::nullopt;
    }
    const glib_own::Ptr<char> value(g_key_file_get_string(keys.get(), k_group, key_of(scheme), nullptr));
    // The stored value is normalised again. A hand-edited entry that GDK cannot read, or one with
    // transparency, is therefore ignored.
    return value ? normalised_colour(value.get()) : std::nullopt;
}

void ThemeMemory::remember(DesktopScheme scheme, const std::string& colour) const
{
    // Skips the write when the file already holds this colour, so a page that repeats its colour
    // on every load does not rewrite the file.
    if (m_file.empty() || recall(scheme) == colour) {
        return;
    }
    const glib_own::Ptr<GKeyFile> keys(g_key_file_new());
    // The load result is ignored: a missing file starts from an empty key file. Keeping comments
    // preserves any comments already in the file.
    g_key_file_load_from_file(keys.get(), m_file.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    g_key_file_set_string(keys.get(), k_group, key_of(scheme), colour.c_str());
    gsize size = 0;
    char* data = g_key_file_to_data(keys.get(), &size, nullptr);
    // g_bytes_new_take takes over the buffer from g_key_file_to_data, so the buffer is not freed
    // separately.
    const glib_own::Ptr<GBytes> bytes(g_bytes_new_take(data, size));
    std::error_code ignored;
    // Errors here are ignored. If the folder is still missing, the asynchronous write fails and
    // written_cb warns.
    std::filesystem::create_directories(m_file.parent_path(), ignored);
    const glib_own::ObjectPtr<GFile> file(g_file_new_for_path(m_file.c_str()));
    // G_FILE_CREATE_PRIVATE makes a newly created file accessible to the current user only.
    g_file_replace_contents_bytes_async(file.get(), bytes.get(), nullptr, FALSE, G_FILE_CREATE_PRIVATE, nullptr,
                                        written_cb, nullptr);
}

std::optional<std::string> normalised_colour(std::string_view text)
{
    GdkRGBA colour{};
    // Accepts anything GDK parses, such as "white" or "rgb(0,0,0)", but refuses any colour that is
    // not fully opaque.
    if (!gdk_rgba_parse(&colour, std::string(text).c_str()) || colour.alpha < 1.0) {
        return std::nullopt;
    }
    return hex_of(colour);
}

std::string start_background(const WindowConfig& config, const std::optional<std::string>& remembered,
                             DesktopScheme scheme)
{
    // An unreadable remembered value falls through to the configured colour instead of failing.
    if (remembered) {
        if (auto colour = normalised_colour(*remembered)) {
            return *colour;
        }
    }
    return scheme == DesktopScheme::Dark ? config.dark_background : config.light_background;
}

void paint_backdrop(GtkWidget* window, WebKitWebView* view, const std::string& colour,
                    std::shared_ptr<const ThemeMemory> memory)
{
    GdkRGBA rgba{};
    // An empty or unparsable colour leaves both the view and the window at the toolkit's defaults.
    // The watches are connected either way.
    if (!colour.empty() && gdk_rgba_parse(&rgba, colour.c_str())) {
        webkit_web_view_set_background_color(view, &rgba);
        const glib_own::ObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
        const std::string css = "window { background-color: " + colour + "; }";
        gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider.get()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_debug("window background %s", colour.c_str());
    }
    // Each connection gets its own Watch, so each free_watch deletes only its own, while both
    // watches share the memory.
    auto* loads = new Watch{.memory = memory, .pending = {}, .timer = 0};
    g_signal_connect_data(view, "load-changed", G_CALLBACK(loaded_cb), loads, free_watch, GConnectFlags{});
    g_signal_connect_data(view, "notify::theme-color", G_CALLBACK(theme_colour_cb),
                          new Watch{.memory = std::move(memory), .pending = {}, .timer = 0}, free_watch,
                          GConnectFlags{});
}

}  // namespace shell
