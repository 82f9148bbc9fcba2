#pragma once

#include "backdrop.h"
#include "bridge.h"
#include "glib_own/ptr.h"
#include "shell/builder.h"
#include "shell/config.h"

#include <memory>
#include <string>

typedef struct _GMainContext GMainContext;
typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace shell {

enum class Automation { Off, On };

// What a window is given besides its configuration; all of it outlives the window.
struct WindowParts {
    GtkApplication* application;
    WebKitWebContext* context;
    const Bridge& bridge;
    Automation automation;
    const CloseGuard& close_guard;
    std::shared_ptr<const ThemeMemory> theme_memory;
};

// One configured window of the application: a GtkWindow holding a web view
// that loads its start page from the shell's own origin, with the bridge's
// scripts in its pages and the bridge's message channel wired to the bridge.
class Window {
public:
    Window(const WindowConfig& config, const WindowParts& parts);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    WebKitWebView* web_view() const { return m_view; }
    GtkWidget* widget() const { return m_window.get(); }

    void show();
    void present();
    // Replaces the page with the notice, in the window's background.
    void show_notice(const Notice& notice);

private:
    static int message_cb(WebKitUserContentManager* manager, void* value, void* reply, Window* self);
    static int delete_cb(GtkWidget* widget, void* event, Window* self);
    static void close_answer_cb(GtkWidget* dialog, int response, Window* self);

    bool close_requested();

    std::string m_label;
    std::string m_title;
    std::string m_background;
    const Bridge& m_bridge;
    const CloseGuard& m_close_guard;
    // The loop of the thread that built the window; every answer to the page
    // is queued onto it.
    std::shared_ptr<GMainContext> m_main;
    glib_own::ObjectPtr<WebKitUserContentManager> m_content;
    glib_own::ObjectPtr<GtkWidget> m_window;
    // Owned by the window.
    WebKitWebView* m_view = nullptr;
    // The close question while it is open; owned by GTK until destroyed.
    GtkWidget* m_question = nullptr;
};

}  // namespace shell
