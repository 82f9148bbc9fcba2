#pragma once

#include "shell/config.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vestral {

// The desktop configuration: identity, the one window, the page's two
// commands and the plugin's open command granted to the window's own pages.
shell::Context generate_app_context(shell::AssetLookup assets);

// The page's content security policy, made from the files the window
// serves: its own files, the agent, the service base and the IP lookup that
// the served config.js names, data: and blob: pictures, and of inline
// scripts only those of index.html, each by its hash.
std::string content_security_policy(const shell::AssetLookup& files);

// The text of `export const NAME = "...";` in a script, or none.
std::optional<std::string> read_js_const(std::string_view script, std::string_view name);

// Replaces the text literal of `export const NAME = "...";` in a script with
// `value` (written as a JSON string, so any text stays one literal). A script
// without that line comes back unchanged.
std::string override_js_const(std::string_view script, std::string_view name, std::string_view value);

// What the served config.js says instead of its built-in addresses.
struct ConfigOverrides {
    std::optional<std::string> service_url;    // SITE_BASE
    std::optional<std::string> ip_lookup_url;  // IP_LOOKUP_URL

    // VESTRAL_SERVICE_URL and VESTRAL_IP_LOOKUP_URL; unset or empty: none.
    static ConfigOverrides from_environment();
};

// The files as `base` gives them, with "/config.js" rewritten by the overrides.
shell::AssetLookup with_config_overrides(shell::AssetLookup base, ConfigOverrides overrides);

// Where the window keeps its local storage: a folder beside the data directory.
std::filesystem::path website_data_dir();

// Tests set VESTRAL_AUTOMATION=1 to drive the window through WebDriver.
bool automation_requested();

}  // namespace vestral

namespace vestral {

// Runs `work` on the thread named "generated shell context creation" with an
// 8 MiB stack and waits for it to end. False when `work` failed; that failure
// has been logged as a PANIC line. Throws std::runtime_error("unable to create
// thread with 8MiB stack: ...") when the thread cannot be started.
bool run_on_config_thread(const std::function<void()>& work);

inline constexpr const char* k_config_thread_name = "generated shell context creation";
inline constexpr std::size_t k_config_thread_stack = 8 * 1024 * 1024;

}  // namespace vestral
