/*
 * Builds each application window: a GtkApplicationWindow around a WebKit view. The view's content
 * manager injects the bridge and plugin scripts into the shell origin's top frame and receives
 * page calls on the bridge's message channel. message_cb wraps each call's reply in a Resolver
 * from resolver_for and hands the text to the bridge; answers are queued back onto the loop
 * captured at construction. Closing goes delete_cb → close_requested, which may hold the window
 * open behind a modal question that close_answer_cb settles. The destructor disconnects handlers
 * bound to this object before destroying its widgets.
 */
#include "window.h"

#include "crash_recovery.h"
#include "desktop_notice.h"
#include "dialogs.h"
#include "guard.h"
#include "notice_page.h"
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
    // An indent of -1 gives compact text with no newlines. Invalid UTF-8 in a string is replaced
    // rather than making dump throw.
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Answers may come from any thread; the reply object belongs to the main
// loop, so the answer is always queued onto it, never sent from the caller.
// The references are owned by the queued job: they go when it has run, or
// with the job when the loop drops it unrun.
Resolver resolver_for(WebKitScriptMessageReply* reply, JSCContext* context, std::shared_ptr<GMainContext> main)
{
    using ReplyPtr = std::unique_ptr<WebKitScriptMessageReply, decltype(&webkit_script_message_reply_unref)>;
    // Holds its own references to the reply and the JavaScript context, so both stay alive until
    // the queued job has used them.
    struct Held {
        ReplyPtr reply;
        glib_own::ObjectPtr<JSCContext> context;
    };
    auto held = std::make_shared<Held>(
        Held{ReplyPtr(webkit_script_message_reply_ref(reply), webkit_script_message_reply_unref),
             glib_own::ObjectPtr<JSCContext>(JSC_CONTEXT(g_object_ref(context)))});
    return Resolver([held = std::move(held), main = std::move(main)](Answer answer) mutable {
        guarded("the reply to a page call", [&] {
            // The envelope text is built on the answering thread; only the JSCValue creation and
            // the reply itself run on the main loop. guarded catches a failure to build or queue
            // the job.
            dispatch_to_main(main.get(), "the reply to a page call", [held = std::move(held), text = envelope(answer)] {
                glib_own::ObjectPtr<JSCValue> value(jsc_value_new_string(held->context.get(), text.c_str()));
                webkit_script_message_reply_return_value(held->reply.get(), value.get());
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

Window::Window(const WindowConfig& config, const WindowParts& parts)
    : m_label(config.label),
      m_title(config.title),
      m_bridge(parts.bridge),
      m_close_guard(parts.close_guard),
      m_main(g_main_context_ref_thread_default(), g_main_context_unref),
      m_content(webkit_user_content_manager_new())
{
    // The bridge reaches only the top frame of pages of the shell's own origin.
    const std::string own_pages = std::string(k_origin) + "/*";
    // WebKit reads the allow list as a null-terminated array. Its one entry points into own_pages,
    // which lives until every script below is built.
    const char* allow_list[] = {own_pages.c_str(), nullptr};
    std::vector<std::string> scripts{m_bridge.page_script()};
    for (auto& script : m_bridge.plugin_scripts()) {
        scripts.push_back(std::move(script));
    }
    for (const std::string& source : scripts) {
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list,
                                                          nullptr);
        webkit_user_content_manager_add_script(m_content.get(), script);
        webkit_user_script_unref(script);
    }
    // Registered in the default script world. The detailed signal below fires for each message on
    // this channel and carries a reply object that message_cb must complete.
    webkit_user_content_manager_register_script_message_handler_with_reply(m_content.get(), k_message_channel, nullptr);
    g_signal_connect(m_content.get(), (std::string("script-message-with-reply-received::") + k_message_channel).c_str(),
                     G_CALLBACK(message_cb), this);

    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", parts.context, "user-content-manager",
                                          m_content.get(), "is-controlled-by-automation",
                                          parts.automation == Automation::On ? TRUE : FALSE, nullptr));
    g_signal_connect(m_view, "load-changed", G_CALLBACK(load_changed_cb), nullptr);
    // A page of cards and forms gains nothing from GPU compositing, which
    // costs the web process about a hundred MiB.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(m_view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    // The window is kept until we drop it; it keeps the view.
    m_window.reset(GTK_WIDGET(g_object_ref_sink(gtk_application_window_new(parts.application))));
    gtk_window_set_title(GTK_WINDOW(m_window.get()), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(m_window.get()), config.width, config.height);
    gtk_container_add(GTK_CONTAINER(m_window.get()), GTK_WIDGET(m_view));
    g_signal_connect(m_window.get(), "delete-event", G_CALLBACK(delete_cb), this);

    // The background is picked from the theme remembered for the desktop's current scheme and kept
    // in m_background, which show_notice reuses.
    const DesktopScheme scheme = desktop_scheme();
    m_background = start_background(config, parts.theme_memory->recall(scheme), scheme);
    paint_backdrop(m_window.get(), m_view, m_background, parts.theme_memory);

    const std::string start = std::string(k_origin) + "/" + config.url;
    // These handlers are attached before the load starts so the first page is covered. The start
    // address is the origin, a slash and the configured page.
    handle_permission_requests(m_view);
    show_page_notifications(m_view);
    handle_script_dialogs(m_view, GTK_WINDOW(m_window.get()), config.title);
    recover_from_crashes(m_view, config.title, start);
    webkit_web_view_load_uri(m_view, start.c_str());
}

Window::~Window()
{
    // Disconnecting and dropping the weak pointer first keeps the dialog's destruction from
    // calling close_answer_cb or writing m_question on an object being destroyed.
    if (m_question != nullptr) {
        g_signal_handlers_disconnect_by_data(m_question, this);
        g_object_remove_weak_pointer(G_OBJECT(m_question), reinterpret_cast<gpointer*>(&m_question));
        gtk_widget_destroy(m_question);
    }
    // Handlers bound to this are removed before the window is destroyed, so no message or delete
    // callback reaches a half-destroyed Window. m_window's own reference is released afterwards by
    // its member destructor.
    g_signal_handlers_disconnect_by_data(m_content.get(), this);
    g_signal_handlers_disconnect_by_data(m_window.get(), this);
    gtk_widget_destroy(m_window.get());
}

void Window::show()
{
    gtk_widget_show_all(m_window.get());
}

void Window::present()
{
    gtk_window_present(GTK_WINDOW(m_window.get()));
}

void Window::show_notice(const Notice& notice)
{
    webkit_web_view_load_html(m_view, notice_page(m_title, notice, m_background).c_str(), "about:blank");
}

int Window::delete_cb(GtkWidget*, void*, Window* self)
{
    bool keep = false;
    // If close_requested throws, keep stays false and the window closes. Returning TRUE from
    // delete-event is what stops the close.
    guarded("the window's close callback", [&] { keep = self->close_requested(); });
    return keep ? TRUE : FALSE;
}

bool Window::close_requested()
{
    if (m_question != nullptr) {
        gtk_window_present(GTK_WINDOW(m_question));
        return true;
    }
    // With no ask callback, or when ask returns no question, the window closes without asking.
    if (!m_close_guard.ask) {
        return false;
    }
    const std::optional<CloseQuestion> question = m_close_guard.ask();
    if (!question) {
        return false;
    }
    GtkWidget* dialog = gtk_message_dialog_new(
        GTK_WINDOW(m_window.get()), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", question->message.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", question->detail.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), m_title.c_str());
    GtkWidget* close = gtk_dialog_add_button(GTK_DIALOG(dialog), question->close_label.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_style_context_add_class(gtk_widget_get_style_context(close), "destructive-action");
    GtkWidget* wait = gtk_dialog_add_button(GTK_DIALOG(dialog), question->wait_label.c_str(), GTK_RESPONSE_CANCEL);
    // Waiting loses nothing, so it is what Return and Escape do.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    // The weak pointer clears m_question when GTK finalizes the dialog, which ends the
    // question-open state that close_requested checks first.
    g_signal_connect(dialog, "response", G_CALLBACK(close_answer_cb), this);
    m_question = dialog;
    g_object_add_weak_pointer(G_OBJECT(m_question), reinterpret_cast<gpointer*>(&m_question));
    gtk_widget_show_all(dialog);
    gtk_widget_grab_focus(wait);
    g_debug("close question shown: %s %s", question->message.c_str(), question->detail.c_str());
    return true;
}

void Window::close_answer_cb(GtkWidget* dialog, int response, Window* self)
{
    guarded("the close question's answer callback", [&] {
        // Destroying the dialog first clears m_question, so a later close attempt asks again. Any
        // response other than accept, including Escape or the dialog's close button, counts as
        // wait.
        gtk_widget_destroy(dialog);
        if (response != GTK_RESPONSE_ACCEPT) {
            g_debug("close question answered: wait");
            return;
        }
        g_debug("close question answered: close anyway");
        if (self->m_close_guard.closed_anyway) {
            self->m_close_guard.closed_anyway();
        }
        // The application ends once its last window has gone.
        gtk_widget_destroy(self->m_window.get());
    });
}

int Window::message_cb(WebKitUserContentManager*, void* value, void* reply, Window* self)
{
    auto* message = static_cast<JSCValue*>(value);
    auto* answer = static_cast<WebKitScriptMessageReply*>(reply);
    std::optional<Resolver> resolver;
    const bool done = guarded("the page message callback", [&] {
        // The resolver is made first so that any later failure in this callback can still answer
        // through it.
        resolver.emplace(resolver_for(answer, jsc_value_get_context(message), self->m_main));
        if (!jsc_value_is_string(message)) {
            resolver->reject("the call does not come from a page of this application");
            return;
        }
        const glib_own::Ptr<char> text(jsc_value_to_string(message));
        const char* page = webkit_web_view_get_uri(self->m_view);
        // A null string from JavaScriptCore is passed as empty text. The page URI and GTK window
        // tell the bridge which window and page made the call.
        self->m_bridge.dispatch(text ? text.get() : "",
                                CallSite{.window_label = self->m_label,
                                         .page_uri = page != nullptr ? page : "",
                                         .window = GTK_WINDOW(self->m_window.get())},
                                *resolver);
    });
    // Without a resolver, the failure happened while building it, so the reply object is answered
    // directly with the internal error.
    if (!done) {
        if (resolver) {
            resolver->reject(k_internal_error);
        } else {
            webkit_script_message_reply_return_error_message(answer, k_internal_error);
        }
    }
    // TRUE tells WebKit this handler has taken over the reply, which the resolver or the direct
    // error above completes.
    return TRUE;
}

}  // namespace shell
