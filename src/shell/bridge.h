#pragma once

#include "acl.h"
#include "shell/command.h"
#include "shell/plugin.h"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace shell {

// The name of the script message channel between the page script and the shell.
inline constexpr const char* k_message_channel = "__shell_ipc";

// What the page gets when a command failed inside the application (the
// failure itself goes to the log).
inline constexpr const char* k_internal_error = "the command failed inside the application";

// A key for one run: 16 bytes from the system's random source, in hex.
std::expected<std::string, std::string> draw_bridge_key();

// Where a page message came from.
struct CallSite {
    std::string window_label;
    std::string page_uri;
    GtkWindow* window = nullptr;
};

// Checks and routes the page's calls. A message must carry the run's key and
// name a command that the ACL grants to its window and page; the program's
// commands go to its handler, "plugin:<name>|<command>" to the plugin.
class Bridge {
public:
    Bridge(std::string key, Acl acl, InvokeHandler handler, std::vector<Plugin> plugins);

    // The script that defines __SHELL__ in a page, with the key inside it.
    std::string page_script() const;
    // The plugins' own page scripts, in registration order.
    std::vector<std::string> plugin_scripts() const;

    // Handles one message (the page's JSON text); every outcome is answered
    // through the resolver.
    void dispatch(std::string_view message, const CallSite& site, const Resolver& resolver) const;

private:
    void route(std::string_view message, const CallSite& site, const Resolver& resolver) const;

    std::string m_key;
    Acl m_acl;
    InvokeHandler m_handler;
    std::vector<Plugin> m_plugins;
};

}  // namespace shell
