#pragma once

#include "shell/command.h"
#include "shell/config.h"

#include <functional>
#include <string>
#include <vector>

namespace shell {

// The window of a page as plugins see it: an opaque handle, so that the
// shell's public headers carry no GTK type. The shell's own plugins turn it
// back into the GTK window (window_handle.h, private to the shell).
struct WindowHandle;

// A call that reached a plugin: the command without its "plugin:<name>|"
// prefix, and the window of the page that made it.
struct PluginCall {
    Invoke invoke;
    std::string command;
    WindowHandle* window = nullptr;
};

// A part of the shell that the program registers by name. Its page API
// becomes __SHELL__.<name>; its commands are called as "plugin:<name>|<command>".
struct Plugin {
    std::string name;
    // A JS function expression that takes the bridge's invoke(command, args)
    // and returns the object put at __SHELL__.<name>.
    std::string page_api;
    // Runs in every page of the shell's own after the bridge is defined.
    std::string page_script;
    std::vector<Permission> permissions;
    std::function<void(const PluginCall&)> handle;
};

}  // namespace shell
