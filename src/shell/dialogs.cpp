/*
 * Replaces WebKit's page alert, confirm, prompt and leave-page dialogs with GTK message dialogs
 * owned by the window. handle_script_dialogs attaches a heap DialogOwner to the view's
 * script-dialog signal. For each dialog, show_dialog takes its layout from script_dialog_layout,
 * builds the widget and keeps a reference to the script dialog in an OpenDialog. response_cb
 * writes the user's answer into the script dialog and destroys the widget; destroyed_cb then
 * closes the script dialog, drops the reference and frees the OpenDialog.
 */
#include "dialogs.h"

#include "guard.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

namespace shell {
namespace {

constexpr const char* k_ok = "ОК";
constexpr const char* k_cancel = "Отмена";
constexpr const char* k_stay = "Остаться";
constexpr const char* k_leave = "Уйти";
constexpr const char* k_leave_question = "Покинуть страницу? Несохранённые изменения будут потеряны.";

// The window that owns the view and so its dialogs, and its title.
struct DialogOwner {
    GtkWindow* window;
    std::string title;
};

int response_of(DialogAnswer answer)
{
    // Only these two responses are used, and ACCEPT is also the widget's default response, so
    // pressing Enter accepts.
    return answer == DialogAnswer::Accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL;
}

DialogKind kind_of(WebKitScriptDialog* dialog)
{
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        return DialogKind::Confirm;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
        return DialogKind::Prompt;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        return DialogKind::BeforeUnload;
    case WEBKIT_SCRIPT_DIALOG_ALERT:
        break;
    }
    // An alert, and any type the switch does not list, is shown as an Alert with a single OK
    // button.
    return DialogKind::Alert;
}

struct OpenDialog {
    WebKitScriptDialog* script;
    DialogKind kind;
    GtkWidget* entry;
};

void response_cb(GtkDialog* widget, int response, OpenDialog* open)
{
    guarded("the script dialog's response callback", [&] {
        // Escape or closing the dialog through the window manager gives a response other than
        // ACCEPT, so either one counts as declining.
        const bool accepted = response == GTK_RESPONSE_ACCEPT;
        if (open->kind == DialogKind::Confirm || open->kind == DialogKind::BeforeUnload) {
            webkit_script_dialog_confirm_set_confirmed(open->script, accepted);
        } else if (open->kind == DialogKind::Prompt) {
            // A declined prompt answers null; leaving the text unset does that.
            if (accepted) {
                webkit_script_dialog_prompt_set_text(open->script, gtk_entry_get_text(GTK_ENTRY(open->entry)));
            }
        }
    });
    // Destroying the widget runs destroyed_cb, which deletes open, so open must not be touched
    // after this line.
    gtk_widget_destroy(GTK_WIDGET(widget));
}

// The page waits until its dialog is closed, whichever way the widget goes
// (an answer, or the window closing under it).
void destroyed_cb(GtkWidget*, OpenDialog* open)
{
    // Closing tells WebKit the dialog is done so the waiting page continues; the unref balances
    // the ref taken in show_dialog.
    webkit_script_dialog_close(open->script);
    webkit_script_dialog_unref(open->script);
    delete open;
}

void show_dialog(WebKitScriptDialog* script, const DialogOwner& owner)
{
    const DialogKind kind = kind_of(script);
    // Only a prompt has default text; a null from WebKit becomes an empty entry.
    const char* default_text =
        kind == DialogKind::Prompt ? webkit_script_dialog_prompt_get_default_text(script) : nullptr;
    const DialogLayout layout = script_dialog_layout(kind, owner.title, webkit_script_dialog_get_message(script),
                                                     default_text != nullptr ? default_text : "");
    // Made before the widget: past this point nothing that can throw runs.
    auto open = std::make_unique<OpenDialog>(OpenDialog{nullptr, kind, nullptr});

    GtkWidget* widget = gtk_message_dialog_new(
        owner.window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        kind == DialogKind::Alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
        layout.message.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), layout.title.c_str());
    for (const DialogButton& button : layout.buttons) {
        gtk_dialog_add_button(GTK_DIALOG(widget), button.label.c_str(), response_of(button.answer));
    }
    gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
    GtkWidget* entry = nullptr;
    // The entry activates the default response, so Enter typed in it accepts the prompt just as
    // the OK button does.
    if (layout.has_entry) {
        entry = gtk_entry_new();
        gtk_entry_set_text(GTK_ENTRY(entry), layout.entry_text.c_str());
        gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
        gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(widget))), entry, FALSE,
                         FALSE, 0);
    }
    // The script dialog outlives this callback only through this reference, which destroyed_cb
    // drops.
    open->script = webkit_script_dialog_ref(script);
    open->entry = entry;
    // Both handlers share one OpenDialog; ownership passes by release to the destroy handler,
    // because destroy is the last signal the widget emits.
    g_signal_connect(widget, "response", G_CALLBACK(response_cb), open.get());
    g_signal_connect(widget, "destroy", G_CALLBACK(destroyed_cb), open.release());
    g_debug("script dialog shown: title \"%s\", %zu buttons", layout.title.c_str(), layout.buttons.size());
    gtk_widget_show_all(widget);
}

gboolean script_dialog_cb(WebKitWebView* view, WebKitScriptDialog* script, DialogOwner* owner)
{
    if (webkit_web_view_is_controlled_by_automation(view)) {
        // Returning FALSE leaves the dialog to WebKit's own handling.
        return FALSE;
    }
    // When the shell's own dialog cannot be made, WebKit shows its default
    // one rather than leave the page waiting.
    return guarded("the script dialog callback", [&] { show_dialog(script, *owner); }) ? TRUE : FALSE;
}

void free_title(gpointer data, GClosure*)
{
    delete static_cast<DialogOwner*>(data);
}

}  // namespace

DialogLayout script_dialog_layout(DialogKind kind, std::string_view title, std::string_view message,
                              std::string_view default_text)
{
    DialogLayout layout;
    layout.title = std::string(title);
    layout.message = std::string(message);
    switch (kind) {
    case DialogKind::Alert:
        layout.buttons = {{k_ok, DialogAnswer::Accept}};
        break;
    case DialogKind::Confirm:
        layout.buttons = {{k_cancel, DialogAnswer::Decline}, {k_ok, DialogAnswer::Accept}};
        break;
    case DialogKind::Prompt:
        // Confirm and Prompt get the same buttons; only Prompt adds the entry, filled with the
        // page's default text.
        layout.buttons = {{k_cancel, DialogAnswer::Decline}, {k_ok, DialogAnswer::Accept}};
        layout.has_entry = true;
        layout.entry_text = std::string(default_text);
        break;
    case DialogKind::BeforeUnload:
        // WebKit no longer hands the page's own text to this question.
        layout.message = k_leave_question;
        layout.buttons = {{k_stay, DialogAnswer::Decline}, {k_leave, DialogAnswer::Accept}};
        break;
    }
    return layout;
}

void handle_script_dialogs(WebKitWebView* view, GtkWindow* window, std::string title)
{
    // GLib calls free_title to delete the DialogOwner when the handler is disconnected. The title
    // therefore lives as long as the connection, but no reference is held on the window.
    g_signal_connect_data(view, "script-dialog", G_CALLBACK(script_dialog_cb), new DialogOwner{window, std::move(title)},
                          free_title, GConnectFlags{});
}

}  // namespace shell
