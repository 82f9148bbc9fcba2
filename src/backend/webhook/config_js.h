#pragma once

#include "backend/base/config.h"

#include <optional>
#include <string>
#include <string_view>

namespace vestral {

// The text of `export const NAME = "...";` in a script, or none.
std::optional<std::string> read_js_const(std::string_view script, std::string_view name);

// Replaces the text literal of `export const NAME = "...";` in a script with
// `value` (written as a JSON string, so any text stays one literal). A script
// without that line comes back unchanged.
std::string override_js_const(std::string_view script, std::string_view name, std::string_view value);

// The key and target of the page's configuration script: its two base lines,
// SITE_BASE and IP_LOOKUP_URL, name the service and the IP lookup.
inline constexpr std::string_view k_config_js_key = "/config.js";

// config.js as the window and the agent serve it: SITE_BASE and IP_LOOKUP_URL
// say the service and IP-lookup addresses of the table, so the page talks to
// the same service as the program whatever the file on disk says.
std::string served_config_js(std::string_view script, const Endpoints& table);

}  // namespace vestral
