#pragma once

#include "shell/plugin.h"

typedef struct _GtkWindow GtkWindow;

namespace shell {

// A plugin's window handle is the GTK window itself, under another name.
inline WindowHandle* window_handle(GtkWindow* window)
{
    return reinterpret_cast<WindowHandle*>(window);
}

inline GtkWindow* gtk_window_of(WindowHandle* handle)
{
    return reinterpret_cast<GtkWindow*>(handle);
}

}  // namespace shell
