#pragma once

#include "bridge.h"
#include "shell/config.h"

#include <memory>
#include <string>

typedef struct _GMainContext GMainContext;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace shell {

enum class Automation { Off, On };

// One configured window: a GtkWindow holding a web view that loads its start
// page from the shell's own origin, with the bridge's scripts in its pages
// and the bridge's message channel wired to `bridge`.
class Window {
public:
    Window(const WindowConfig& config, WebKitWebContext* context, const Bridge& bridge, Automation automation);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    WebKitWebView* web_view() const { return m_view; }
    GtkWidget* widget() const { return m_window; }

    void show();

private:
    static int message_cb(WebKitUserContentManager* manager, void* value, void* reply, Window* self);

    std::string m_label;
    const Bridge& m_bridge;
    // The loop of the thread that built the window; every answer to the page
    // is queued onto it.
    std::shared_ptr<GMainContext> m_main;
    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    WebKitUserContentManager* m_content = nullptr;
    unsigned long m_message_handler = 0;
};

}  // namespace shell
