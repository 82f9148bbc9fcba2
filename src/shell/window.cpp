#include "window.h"

#include "crash_recovery.h"
#include "desktop_notice.h"
#include "dialogs.h"
#include "guard.h"
#include "permissions.h"

#include "glib_own/ptr.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell {
namespace {

// The page's envelope parser reads {"ok":true,"value":...} or
// {"ok":false,"error":"..."}; sending text keeps every JSON value exact.
std::string envelope(const Answer& answer)
{
    Json out = Json::object();
    if (const Json* value = std::get_if<Json>(&answer)) {
        out["ok"] = true;
        out["value"] = *value;
    } else {
        out["ok"] = false;
        out["error"] = std::get<std::string>(answer);
    }
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Answers may come from any thread; the reply object belongs to the main
// loop, so the answer is always queued onto it, never sent from the caller.
Resolver resolver_for(WebKitScriptMessageReply* reply, JSCContext* context, std::shared_ptr<GMainContext> main)
{
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    struct Held {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
    };
    return Resolver([held = Held{reply, context}, main = std::move(main)](Answer answer) {
        guarded("the reply to a page call", [&] {
            dispatch_to_main(main.get(), "the reply to a page call", [held, text = envelope(answer)] {
                glib_own::ObjectPtr<JSCContext> context(held.context);
                const std::unique_ptr<WebKitScriptMessageReply, decltype(&webkit_script_message_reply_unref)> reply(
                    held.reply, webkit_script_message_reply_unref);
                glib_own::ObjectPtr<JSCValue> value(jsc_value_new_string(context.get(), text.c_str()));
                webkit_script_message_reply_return_value(reply.get(), value.get());
            });
        });
    });
}

void load_changed_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer)
{
    if (event == WEBKIT_LOAD_FINISHED) {
        g_debug("page load finished: %s", webkit_web_view_get_uri(view));
    }
}

}  // namespace

Window::Window(const WindowConfig& config, WebKitWebContext* context, const Bridge& bridge, Automation automation)
    : m_label(config.label), m_bridge(bridge), m_main(g_main_context_ref_thread_default(), g_main_context_unref)
{
    m_content = webkit_user_content_manager_new();
    // The bridge reaches only the top frame of pages of the shell's own origin.
    const std::string own_pages = std::string(k_origin) + "/*";
    const char* allow_list[] = {own_pages.c_str(), nullptr};
    std::vector<std::string> scripts{bridge.page_script()};
    for (auto& script : bridge.plugin_scripts()) {
        scripts.push_back(std::move(script));
    }
    for (const std::string& source : scripts) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        webkit_user_content_manager_add_script(m_content, script);
        webkit_user_script_unref(script);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(m_content, k_message_channel, nullptr);
    m_message_handler = g_signal_connect(m_content, (std::string("script-message-with-reply-received::") + k_message_channel).c_str(),
                                         G_CALLBACK(message_cb), this);

    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                          m_content, "is-controlled-by-automation",
                                          automation == Automation::On ? TRUE : FALSE, nullptr));
    g_signal_connect(m_view, "load-changed", G_CALLBACK(load_changed_cb), nullptr);
    // A page of cards and forms gains nothing from GPU compositing, which
    // costs the web process about a hundred MiB.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(m_view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(m_window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(m_window), config.width, config.height);
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    // The window keeps the view; the window itself is kept until we drop it.
    g_object_ref_sink(m_window);

    const std::string start = std::string(k_origin) + "/" + config.url;
    handle_permission_requests(m_view);
    show_page_notifications(m_view);
    handle_script_dialogs(m_view, GTK_WINDOW(m_window), config.title);
    recover_from_crashes(m_view, config.title, start);
    webkit_web_view_load_uri(m_view, start.c_str());
}

Window::~Window()
{
    if (m_message_handler != 0) {
        g_signal_handler_disconnect(m_content, m_message_handler);
    }
    gtk_widget_destroy(m_window);
    g_object_unref(m_window);
    g_object_unref(m_content);
}

void Window::show()
{
    gtk_widget_show_all(m_window);
}

int Window::message_cb(WebKitUserContentManager*, void* value, void* reply, Window* self)
{
    auto* message = static_cast<JSCValue*>(value);
    auto* answer = static_cast<WebKitScriptMessageReply*>(reply);
    std::optional<Resolver> resolver;
    const bool done = guarded("the page message callback", [&] {
        resolver.emplace(resolver_for(answer, jsc_value_get_context(message), self->m_main));
        if (!jsc_value_is_string(message)) {
            resolver->reject("the call does not come from a page of this application");
            return;
        }
        const glib_own::Ptr<char> text(jsc_value_to_string(message));
        const char* page = webkit_web_view_get_uri(self->m_view);
        self->m_bridge.dispatch(text ? text.get() : "",
                                CallSite{.window_label = self->m_label,
                                         .page_uri = page != nullptr ? page : "",
                                         .window = GTK_WINDOW(self->m_window)},
                                *resolver);
    });
    if (!done) {
        if (resolver) {
            resolver->reject(k_internal_error);
        } else {
            webkit_script_message_reply_return_error_message(answer, k_internal_error);
        }
    }
    return TRUE;
}

}  // namespace shell
