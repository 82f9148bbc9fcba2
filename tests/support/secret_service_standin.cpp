/*
 * Runs a minimal Secret Service on a private dbus-daemon. The constructor starts the daemon and
 * then a thread that connects to it, exports a service, a collection and a prompt object, claims
 * the org.freedesktop.secrets name, and runs a GLib main loop until the destructor quits it. All
 * D-Bus callbacks run on that loop thread, which alone touches the locked flag and the held
 * searches. The test thread reads counters through atomics and reaches the loop only by queuing
 * work on its context. Searches made while locked get no reply until unlock_from_prompt runs or
 * the loop stops.
 */
#include "support/secret_service_standin.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

namespace vestral::test_support {
namespace {

// The three object paths the service exports; the collection path is also what ReadAlias returns
// for any alias and what a successful prompt reports as unlocked.
constexpr const char* k_service_path = "/org/freedesktop/secrets";
constexpr const char* k_collection_path = "/org/freedesktop/secrets/collection/standin";
constexpr const char* k_prompt_path = "/org/freedesktop/secrets/prompt/p1";

// Introspection data parsed in serve; each exported object gets the interface from here that
// matches its path, and the argument signatures here are the shapes the replies in method_cb must
// build.
constexpr const char* k_introspection = R"xml(<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg name="algorithm" type="s" direction="in"/><arg name="input" type="v" direction="in"/>
      <arg name="output" type="v" direction="out"/><arg name="result" type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/><arg name="locked" type="ao" direction="out"/>
    </method>
    <method name="Unlock">
      <arg name="objects" type="ao" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="GetSecrets">
      <arg name="items" type="ao" direction="in"/><arg name="session" type="o" direction="in"/>
      <arg name="secrets" type="a{o(oayays)}" direction="out"/>
    </method>
    <method name="ReadAlias">
      <arg name="name" type="s" direction="in"/><arg name="collection" type="o" direction="out"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/><arg name="results" type="ao" direction="out"/>
    </method>
    <method name="CreateItem">
      <arg name="properties" type="a{sv}" direction="in"/><arg name="secret" type="(oayays)" direction="in"/>
      <arg name="replace" type="b" direction="in"/>
      <arg name="item" type="o" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
    <property name="Items" type="ao" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Locked" type="b" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg name="window_id" type="s" direction="in"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg name="dismissed" type="b"/><arg name="result" type="v"/></signal>
  </interface>
</node>)xml";

// Starts a dbus-daemon of its own; gives its address and pid.
std::pair<std::string, pid_t> start_bus()
{
    // With --fork the daemon outlives the shell that popen runs, and with =1 it prints the address
    // and then the pid, one per line, on stdout.
    FILE* out = ::popen("dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1", "r");
    if (out == nullptr) {
        throw std::runtime_error("dbus-daemon did not start");
    }
    char address[512] = {};
    char pid[32] = {};
    const bool read = std::fgets(address, sizeof address, out) != nullptr &&
                      std::fgets(pid, sizeof pid, out) != nullptr;
    ::pclose(out);
    // A missing line, such as when the daemon exits early, throws instead of returning an empty
    // address.
    if (!read) {
        throw std::runtime_error("dbus-daemon gave no address");
    }
    std::string text(address);
    // Strips the line ending that fgets keeps, so the address can be handed to GDBus or set as
    // DBUS_SESSION_BUS_ADDRESS as it is.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    // std::stol ignores the trailing newline of the pid line; a line with no digits throws
    // std::invalid_argument.
    return {text, static_cast<pid_t>(std::stol(pid))};
}

}  // namespace

// Shared between the owning object and the loop thread; it lives on the heap so the raw pointer
// given to the thread and to GDBus as user data stays valid until after the destructor's join.
struct SecretServiceStandIn::State {
    PromptAnswer answer;
    std::string address;
    // Stays -1 unless start_bus returned; the destructor signals only a positive pid.
    pid_t bus_pid = -1;
    // A private context rather than the global default, so the loop and every GDBus callback run
    // on the thread in serve.
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node = nullptr;
    std::thread thread;
    // mutex, ready_changed, ready and failure form a one-shot handshake: serve sets ready with the
    // outcome of its setup, and the constructor blocks until then.
    std::mutex mutex;
    std::condition_variable ready_changed;
    bool ready = false;
    // Empty when setup succeeded; otherwise the GError message, which the constructor throws.
    std::string failure;

    // Loop thread only.
    bool locked = true;
    // SearchItems invocations not yet answered; each is owned here until answer_held_searches
    // returns it a value, which consumes it.
    std::vector<GDBusMethodInvocation*> held_searches;

    // Atomics because the handlers update them on the loop thread while the test thread reads them
    // through the accessors.
    std::atomic<std::size_t> searches{0};
    std::atomic<std::size_t> prompts{0};
    std::atomic<std::size_t> dismissals{0};
    std::atomic<bool> prompt_up{false};

    // Emits the Prompt's Completed signal with no destination, so every listener gets it. When
    // dismissed, the result is an empty object list; otherwise it is a list holding just the
    // collection path. prompt_up is cleared first, so prompt_waiting turns false with the signal.
    void complete_prompt(bool dismissed)
    {
        prompt_up = false;
        const gchar* unlocked[] = {k_collection_path, nullptr};
        GVariant* result = dismissed ? g_variant_new_objv(nullptr, 0) : g_variant_new_objv(unlocked, 1);
        g_dbus_connection_emit_signal(connection, nullptr, k_prompt_path, "org.freedesktop.Secret.Prompt", "Completed",
                                      g_variant_new("(bv)", dismissed, result), nullptr);
    }

    // Answers each held search with no results, in the shape its interface declares: the service's
    // SearchItems returns two object lists (unlocked, locked), the collection's returns one. The
    // two are told apart by the object path the call was made on.
    void answer_held_searches()
    {
        for (GDBusMethodInvocation* invocation : held_searches) {
            const bool on_service = g_strcmp0(g_dbus_method_invocation_get_object_path(invocation), k_service_path) ==
                                    0;
            g_dbus_method_invocation_return_value(
                invocation,
                on_service ? g_variant_new("(@ao@ao)", g_variant_new_objv(nullptr, 0), g_variant_new_objv(nullptr, 0))
                           : g_variant_new("(@ao)", g_variant_new_objv(nullptr, 0)));
        }
        // Each invocation is consumed by its reply, so the list must be emptied or one would be
        // answered twice.
        held_searches.clear();
    }

    // Dispatches every method call on all three objects by method name alone; the interface is not
    // checked, so SearchItems, which two interfaces share, is told apart later by path.
    static void method_cb(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<State*>(data);
        const std::string name = method;
        if (name == "OpenSession") {
            const gchar* algorithm = nullptr;
            GVariant* input = nullptr;
            // &s borrows the string from parameters, while v hands back a new reference, hence the
            // unref; the input value itself is ignored.
            g_variant_get(parameters, "(&sv)", &algorithm, &input);
            g_variant_unref(input);
            // Only the algorithm named plain opens a session; any other name gets NotSupported.
            if (g_strcmp0(algorithm, "plain") != 0) {
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                           "only plain");
                return;
            }
            // Plain needs no key exchange, so the output is an empty string; the returned session
            // path is not one of the exported objects.
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/s1"));
        } else if (name == "SearchItems") {
            // Counted whether or not it is answered, so a test can see that a search arrived while
            // it is still pending.
            ++self->searches;
            if (self->locked) {
                // Never answered while locked, as a service that waits for its own unlock window.
                self->held_searches.push_back(invocation);
                return;
            }
            // Once unlocked, the call joins the held list and the whole list is answered at once,
            // using the reply shapes of answer_held_searches.
            self->held_searches.push_back(invocation);
            self->answer_held_searches();
        } else if (name == "Unlock") {
            // A new reference to the requested object list.
            GVariant* objects = g_variant_get_child_value(parameters, 0);
            // When already unlocked, every requested object is reported unlocked, and the path "/"
            // is returned in place of a prompt.
            if (!self->locked) {
                g_dbus_method_invocation_return_value(
                    invocation, g_variant_new("(@ao@o)", objects, g_variant_new_object_path("/")));
                return;
            }
            // While locked nothing is unlocked directly; the caller gets the prompt's path and
            // must call Prompt on it.
            g_variant_unref(objects);
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(@aoo)", g_variant_new_objv(nullptr, 0), k_prompt_path));
        } else if (name == "GetSecrets") {
            // No item is stored, so GetSecrets always returns an empty dictionary.
            g_dbus_method_invocation_return_value(
                invocation,
                g_variant_new("(@a{o(oayays)})", g_variant_new_array(G_VARIANT_TYPE("{o(oayays)}"), nullptr, 0)));
        } else if (name == "ReadAlias") {
            // Any alias name resolves to the one collection.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", k_collection_path));
        } else if (name == "CreateItem") {
            // Writes are always refused with IsLocked, whatever the lock state.
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Secret.Error.IsLocked",
                                                       "the stand-in stores nothing");
        } else if (name == "Prompt") {
            // Counted and marked as up before the reply, so prompt_waiting is already true when
            // the client sees the return.
            ++self->prompts;
            self->prompt_up = true;
            // The empty reply goes out before any Completed signal. With RefuseAtOnce the client
            // gets the return and then a dismissal; with Wait nothing more happens until
            // unlock_from_prompt or Dismiss.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            if (self->answer == PromptAnswer::RefuseAtOnce) {
                self->complete_prompt(true);
            }
        } else if (name == "Dismiss") {
            // Completes as dismissed even when no prompt is up.
            ++self->dismissals;
            g_dbus_method_invocation_return_value(invocation, nullptr);
            self->complete_prompt(true);
        } else {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", path);
        }
    }

    // Serves properties by name alone; the final fallback answers every other declared property,
    // such as Created and Modified of type t, with 0.
    static GVariant* property_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                 GError**, gpointer data)
    {
        auto* self = static_cast<State*>(data);
        const std::string name = property;
        if (name == "Collections") {
            const gchar* paths[] = {k_collection_path, nullptr};
            return g_variant_new_objv(paths, 1);
        }
        if (name == "Items") {
            return g_variant_new_objv(nullptr, 0);
        }
        if (name == "Label") {
            return g_variant_new_string("stand-in");
        }
        if (name == "Locked") {
            // Reads the loop-thread flag, so Locked turns false only after the work queued by
            // unlock_from_prompt has run.
            return g_variant_new_boolean(self->locked);
        }
        return g_variant_new_uint64(0);
    }

    // Body of the loop thread: connect, export, claim the name, report readiness, run the loop,
    // then tear everything down on this same thread.
    void serve()
    {
        // Made thread-default before the connection is created, so GDBus dispatches this
        // connection's callbacks on context, which only this thread iterates.
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        // Connects to the private daemon as a message-bus client, which authenticates and
        // registers with the bus before returning.
        connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        // Each step runs only if the one before it succeeded; a failure leaves its message in
        // error for the handshake.
        node = connection != nullptr ? g_dbus_node_info_new_for_xml(k_introspection, &error) : nullptr;
        // Static so it outlives the registrations; set_property is null because every property is
        // read-only.
        static const GDBusInterfaceVTable vtable = {method_cb, property_cb, nullptr, {}};
        if (node != nullptr) {
            const struct {
                const char* path;
                const char* interface;
            } objects[] = {{k_service_path, "org.freedesktop.Secret.Service"},
                           {k_collection_path, "org.freedesktop.Secret.Collection"},
                           {k_prompt_path, "org.freedesktop.Secret.Prompt"}};
            // All three objects share the vtable and pass this State as user data to the
            // callbacks.
            for (const auto& object : objects) {
                g_dbus_connection_register_object(connection, object.path,
                                                  g_dbus_node_info_lookup_interface(node, object.interface), &vtable,
                                                  this, nullptr, &error);
            }
            // Claims the Secret Service name on the private bus, so clients sent there find this
            // service; the reply's value is not inspected.
            GVariant* owned = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.secrets", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
                nullptr, &error);
            if (owned != nullptr) {
                g_variant_unref(owned);
            }
        }
        {
            // Set under the mutex before notify_all, so the constructor's wait predicate sees
            // ready and failure together.
            std::lock_guard lock(mutex);
            failure = error != nullptr ? error->message : "";
            ready = true;
        }
        if (error != nullptr) {
            g_error_free(error);
        }
        ready_changed.notify_all();
        // Blocks here until the destructor's queued quit runs.
        g_main_loop_run(loop);
        // Replies to searches still held while locked, so no client call is left without an answer
        // when the service goes away.
        answer_held_searches();
        if (connection != nullptr) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        if (node != nullptr) {
            g_dbus_node_info_unref(node);
        }
        g_main_context_pop_thread_default(context);
    }
};

// Order matters: the bus must exist before the thread connects to it, and the context and loop
// must exist before serve pushes and runs them.
SecretServiceStandIn::SecretServiceStandIn(PromptAnswer answer) : m_state(std::make_unique<State>())
{
    m_state->answer = answer;
    std::tie(m_state->address, m_state->bus_pid) = start_bus();
    m_state->context = g_main_context_new();
    m_state->loop = g_main_loop_new(m_state->context, FALSE);
    // The thread gets a raw State pointer; the unique_ptr keeps State alive until after the
    // destructor has joined the thread.
    m_state->thread = std::thread([state = m_state.get()] { state->serve(); });
    std::unique_lock lock(m_state->mutex);
    // Blocks until serve has finished its setup, whether or not it succeeded.
    m_state->ready_changed.wait(lock, [&] { return m_state->ready; });
    if (!m_state->failure.empty()) {
        throw std::runtime_error("stand-in Secret Service: " + m_state->failure);
    }
}

SecretServiceStandIn::~SecretServiceStandIn()
{
    // Queues the quit onto the loop's own context, where it runs once on the loop thread and then
    // removes itself.
    g_main_context_invoke(
        m_state->context,
        [](gpointer data) {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        },
        m_state->loop);
    // Waits for serve to answer held searches and close the connection before the loop and context
    // it uses are released.
    m_state->thread.join();
    g_main_loop_unref(m_state->loop);
    g_main_context_unref(m_state->context);
    // The forked daemon is not a child of this process, so it is stopped by pid with SIGTERM
    // rather than waited for.
    if (m_state->bus_pid > 0) {
        ::kill(m_state->bus_pid, SIGTERM);
    }
}

const std::string& SecretServiceStandIn::bus_address() const
{
    return m_state->address;
}

std::string SecretServiceStandIn::collection_path() const
{
    // The same path that ReadAlias and the Collections property report.
    return k_collection_path;
}

std::size_t SecretServiceStandIn::searches() const
{
    // Counts every SearchItems call on either object, both answered and still held.
    return m_state->searches.load();
}

std::size_t SecretServiceStandIn::prompts() const
{
    return m_state->prompts.load();
}

std::size_t SecretServiceStandIn::dismissals() const
{
    return m_state->dismissals.load();
}

bool SecretServiceStandIn::prompt_waiting() const
{
    // True from a Prompt call until the next Completed signal.
    return m_state->prompt_up.load();
}

// Does its work on the loop thread, where locked and held_searches live; while the loop runs,
// g_main_context_invoke queues it there, so this call can return before the state changes.
void SecretServiceStandIn::unlock_from_prompt()
{
    g_main_context_invoke(
        m_state->context,
        [](gpointer data) {
            auto* state = static_cast<State*>(data);
            // Unlocks first so later searches are answered directly, then releases the held ones
            // with empty results, then emits Completed with the collection as unlocked, even if no
            // prompt is up.
            state->locked = false;
            state->answer_held_searches();
            state->complete_prompt(false);
            return G_SOURCE_REMOVE;
        },
        m_state.get());
}

}  // namespace vestral::test_support
