/*
 * Answers as the desktop notification server on the session bus for window tests. It opens its own
 * bus connection, registers the Notifications interface and owns the well-known name, all bound to
 * a private GLib main context that a worker thread runs. Notify calls arrive on that thread and
 * are appended to a mutex-guarded list, which tests read through notices or wait_for. The
 * constructor returns only once the name is owned and throws otherwise; stop tears everything down
 * in reverse order.
 */
#include "window/notification_service.h"

#include <gio/gio.h>

#include <future>
#include <stdexcept>

namespace vestral::window_test {
namespace {

constexpr const char* k_interface = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)XML";

// Runs on the service thread. Notify reads its first five arguments but records only the app name,
// summary and body. The "&s" pointers borrow from parameters and are valid only for this call. Ids
// count up from 1 in one counter shared by every instance. Any other method, CloseNotification
// included, gets an empty reply.
void method_call_cb(GDBusConnection*, const char*, const char*, const char*, const char* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
{
    auto* service = static_cast<NotificationService*>(data);
    const std::string name = method;
    if (name == "Notify") {
        const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        g_variant_get_child(parameters, 0, "&s", &app);
        g_variant_get_child(parameters, 1, "u", &replaces);
        g_variant_get_child(parameters, 2, "&s", &icon);
        g_variant_get_child(parameters, 3, "&s", &summary);
        g_variant_get_child(parameters, 4, "&s", &body);
        service->record(Notice{app, summary, body});
        static guint32 next_id = 0;
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++next_id));
    } else if (name == "GetCapabilities") {
        // Advertises body text and actions to clients that ask.
        const char* capabilities[] = {"body", "actions", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(ssss)", "stand-in", "vestral tests", "1", "1.2"));
    } else {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

// Only method calls are handled; the interface has no properties.
const GDBusInterfaceVTable k_vtable = {method_call_cb, nullptr, nullptr, {}};

// Passes GLib's name callbacks on to the constructor. settled makes only the first of acquired or
// lost fulfil the promise, because a second set_value would throw and the name can be lost after
// it was acquired.
struct NameWait {
    std::promise<bool> owned;
    bool settled = false;
};

void name_acquired_cb(GDBusConnection*, const char*, gpointer data)
{
    auto* wait = static_cast<NameWait*>(data);
    if (!wait->settled) {
        wait->settled = true;
        wait->owned.set_value(true);
    }
}

void name_lost_cb(GDBusConnection*, const char*, gpointer data)
{
    auto* wait = static_cast<NameWait*>(data);
    if (!wait->settled) {
        wait->settled = true;
        wait->owned.set_value(false);
    }
}

}  // namespace

NotificationService::NotificationService()
{
    // A private context and loop, so the service's dispatch does not depend on the test thread
    // running any loop.
    m_context = g_main_context_new();
    m_loop = g_main_loop_new(m_context, FALSE);
    GError* error = nullptr;
    // Resolves the bus address and makes a new connection instead of taking the shared session bus
    // object, so closing it in stop affects only this service.
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address != nullptr) {
        g_main_context_push_thread_default(m_context);
        m_bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_main_context_pop_thread_default(m_context);
        g_free(address);
    }
    // On failure the loop and context are released here, because the destructor does not run when
    // the constructor throws.
    if (m_bus == nullptr) {
        std::string text = error != nullptr ? error->message : "no session bus";
        g_clear_error(&error);
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
        throw std::runtime_error("the notification stand-in has no session bus: " + text);
    }
    // Method calls and name events are dispatched in the context that is the
    // thread's default when they are registered: the service's own.
    g_main_context_push_thread_default(m_context);
    // this is passed as the callback's user data, so the object must be unregistered before the
    // service goes; stop does that.
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(k_interface, nullptr);
    m_object = g_dbus_connection_register_object(m_bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                                 &k_vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);

    // The NameWait is handed to GLib through release and deleted by the destroy callback when the
    // name is unowned. The future is taken first, while this code still owns the object.
    auto wait = std::make_unique<NameWait>();
    std::future<bool> owned = wait->owned.get_future();
    m_name = g_bus_own_name_on_connection(m_bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          name_acquired_cb, name_lost_cb, wait.release(),
                                          [](gpointer data) { delete static_cast<NameWait*>(data); });
    g_main_context_pop_thread_default(m_context);
    // The name callbacks are dispatched in m_context, so the loop must be running before the wait
    // below can succeed.
    m_thread = std::thread([this] {
        g_main_context_push_thread_default(m_context);
        g_main_loop_run(m_loop);
        g_main_context_pop_thread_default(m_context);
    });
    // Ten seconds without an answer, or losing the name, tears everything down before throwing.
    if (owned.wait_for(std::chrono::seconds(10)) != std::future_status::ready || !owned.get()) {
        stop();
        throw std::runtime_error("the notification stand-in could not own org.freedesktop.Notifications");
    }
}

NotificationService::~NotificationService()
{
    stop();
}

// Gives up the name and the object before quitting the loop, then joins the thread so no callback
// runs during teardown. Only after that are the connection, loop and context closed and freed.
void NotificationService::stop()
{
    g_bus_unown_name(m_name);
    g_dbus_connection_unregister_object(m_bus, m_object);
    g_main_loop_quit(m_loop);
    if (m_thread.joinable()) {
        m_thread.join();
    }
    g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
    g_object_unref(m_bus);
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
}

// Called from the loop thread; the mutex pairs it with reads from the test thread.
void NotificationService::record(Notice notice)
{
    std::lock_guard lock(m_mutex);
    m_notices.push_back(std::move(notice));
}

// Returns a copy, so callers can iterate without holding the lock.
std::vector<Notice> NotificationService::notices() const
{
    std::lock_guard lock(m_mutex);
    return m_notices;
}

// Returns every notice seen as soon as one has the summary. After the limit it returns the list
// anyway, so callers must check it themselves. Polls every 100 ms.
std::vector<Notice> NotificationService::wait_for(const std::string& summary, std::chrono::milliseconds limit) const
{
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::vector<Notice> seen = notices();
        for (const Notice& notice : seen) {
            if (notice.summary == summary) {
                return seen;
            }
        }
        if (std::chrono::steady_clock::now() >= until) {
            return seen;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace vestral::window_test
