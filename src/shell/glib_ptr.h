#pragma once

// Owning pointers for the GLib handles the shell keeps for a while.

#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace shell {

struct GLibFree {
    void operator()(GError* error) const { g_error_free(error); }
    void operator()(gchar* text) const { g_free(text); }
    void operator()(GUri* uri) const { g_uri_unref(uri); }
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
    void operator()(GMainContext* context) const { g_main_context_unref(context); }
    void operator()(GSource* source) const { g_source_unref(source); }
};

template <class T>
using GLibPtr = std::unique_ptr<T, GLibFree>;

// Any GObject, the WebKit and GIO objects included.
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace shell
