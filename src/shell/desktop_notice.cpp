#include "desktop_notice.h"

#include "guard.h"

#include "glib_own/ptr.h"

#include <webkit2/webkit2.h>

namespace shell {
namespace {

// How long the notice stays, in milliseconds; -1 would leave it to the server.
constexpr int k_notice_timeout_ms = 8000;

void notify_done_cb(GObject* source, GAsyncResult* result, gpointer)
{
    GError* raw_error = nullptr;
    const glib_own::Ptr<GVariant> reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error));
    const glib_own::Ptr<GError> error(raw_error);
    if (!reply) {
        g_message("the desktop notice was not shown: %s", error ? error->message : "no answer");
    }
}

void bus_ready_cb(GObject*, GAsyncResult* result, gpointer data)
{
    // The parameters are ours until here; the call below takes a reference
    // of its own for as long as it needs them.
    const glib_own::Ptr<GVariant> parameters(static_cast<GVariant*>(data));
    GError* raw_error = nullptr;
    const glib_own::ObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, &raw_error));
    const glib_own::Ptr<GError> error(raw_error);
    if (!bus) {
        g_message("the desktop notice was not shown: %s", error ? error->message : "no session bus");
        return;
    }
    g_dbus_connection_call(bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify", parameters.get(), G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, notify_done_cb, nullptr);
}

gboolean show_notification_cb(WebKitWebView*, WebKitNotification* notification, gpointer)
{
    guarded("the page notification callback", [&] {
        const char* title = webkit_notification_get_title(notification);
        const char* body = webkit_notification_get_body(notification);
        desktop_notice(title != nullptr ? title : "", body != nullptr ? body : "");
    });
    return TRUE;
}

}  // namespace

void show_page_notifications(WebKitWebView* view)
{
    // WebKit's own path to the notification server waits for the server's
    // capabilities first and gives up on a slow one; one Notify call does.
    g_signal_connect(view, "show-notification", G_CALLBACK(show_notification_cb), nullptr);
}

void desktop_notice(const std::string& title, const std::string& body)
{
    const char* application = g_get_application_name();
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    const char* const no_actions[] = {nullptr};
    send_notice(g_variant_new("(susss^asa{sv}i)", application != nullptr ? application : "", 0u, "", title.c_str(),
                              body.c_str(), no_actions, &hints, k_notice_timeout_ms));
}

void send_notice(GVariant* parameters)
{
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, bus_ready_cb, glib_own::sink(parameters).release());
}

}  // namespace shell
