#include "desktop_notice.h"

#include <webkit2/webkit2.h>

namespace shell {
namespace {

// How long the notice stays, in milliseconds; -1 would leave it to the server.
constexpr int k_notice_timeout_ms = 8000;

void notify_done_cb(GObject* source, GAsyncResult* result, gpointer)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) {
        g_variant_unref(reply);
    } else {
        g_message("the desktop notice was not shown: %s", error->message);
        g_error_free(error);
    }
}

void bus_ready_cb(GObject*, GAsyncResult* result, gpointer data)
{
    GVariant* parameters = static_cast<GVariant*>(data);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (bus == nullptr) {
        g_message("the desktop notice was not shown: %s", error->message);
        g_error_free(error);
        g_variant_unref(parameters);
        return;
    }
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify", parameters, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, notify_done_cb, nullptr);
    g_object_unref(bus);
}

gboolean show_notification_cb(WebKitWebView*, WebKitNotification* notification, gpointer)
{
    const char* title = webkit_notification_get_title(notification);
    const char* body = webkit_notification_get_body(notification);
    desktop_notice(title != nullptr ? title : "", body != nullptr ? body : "");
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
    GVariant* parameters = g_variant_ref_sink(
        g_variant_new("(susss^asa{sv}i)", application != nullptr ? application : "", 0u, "", title.c_str(),
                      body.c_str(), no_actions, &hints, k_notice_timeout_ms));
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, bus_ready_cb, parameters);
}

}  // namespace shell
