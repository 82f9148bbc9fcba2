#pragma once

#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace shell {

enum class DialogKind { Alert, Confirm, Prompt, BeforeUnload };
enum class DialogAnswer { Accept, Decline };

struct DialogButton {
    std::string label;
    DialogAnswer answer;
};

// What a page's alert, confirm, prompt or leave-page question shows: the
// window's own title, the page's message, the buttons in the order shown
// (the accepting one last, as GTK places it), and an entry for a prompt.
struct DialogLayout {
    std::string title;
    std::string message;
    std::vector<DialogButton> buttons;
    bool has_entry = false;
    std::string entry_text;
};

DialogLayout script_dialog_layout(DialogKind kind, std::string_view title, std::string_view message,
                              std::string_view default_text = {});

// Shows the page's script dialogs as modal dialogs of `window`, titled
// `title`. A view driven by WebDriver keeps WebKit's own dialogs, which the
// driver reads and answers.
void handle_script_dialogs(WebKitWebView* view, GtkWindow* window, std::string title);

}  // namespace shell
