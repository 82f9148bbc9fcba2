// A stand-in for the desktop's unlock dialog that never answers: it takes the
// keyring's prompter names on the session bus, accepts every prompt and never
// calls back, as a dialog would that nobody sees. Used by bench/prompt_wait.sh;
// runs until killed.

#include <gio/gio.h>

#include <cstdio>

namespace {

constexpr const char* k_introspection = R"(<node>
  <interface name="org.gnome.keyring.internal.Prompter">
    <method name="BeginPrompting"><arg name="callback" type="o" direction="in"/></method>
    <method name="PerformPrompt">
      <arg name="callback" type="o" direction="in"/>
      <arg name="type" type="s" direction="in"/>
      <arg name="properties" type="a{sv}" direction="in"/>
      <arg name="exchange" type="s" direction="in"/>
    </method>
    <method name="StopPrompting"><arg name="callback" type="o" direction="in"/></method>
  </interface>
</node>)";

void method_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
               GDBusMethodInvocation* invocation, gpointer)
{
    // Every call is taken; the prompt itself (PromptReady on the caller's
    // callback object) never comes.
    std::fprintf(stderr, "prompter: %s\n", method);
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable k_vtable = {method_cb, nullptr, nullptr, {}};

}  // namespace

int main()
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "prompter: no session bus: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(k_introspection, &error);
    if (node == nullptr ||
        g_dbus_connection_register_object(bus, "/org/gnome/keyring/Prompter", node->interfaces[0], &k_vtable,
                                          nullptr, nullptr, &error) == 0) {
        std::fprintf(stderr, "prompter: %s\n", error->message);
        return 1;
    }
    const char* const names[] = {"org.gnome.keyring.SystemPrompter", "org.gnome.keyring.PrivatePrompter"};
    for (const char* name : names) {
        g_bus_own_name_on_connection(bus, name, G_BUS_NAME_OWNER_FLAGS_REPLACE, nullptr, nullptr, nullptr, nullptr);
    }
    std::fprintf(stderr, "prompter: ready\n");
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
