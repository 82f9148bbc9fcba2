#pragma once

#include "shell/config.h"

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

// What the served config.js says instead of its built-in addresses.
struct ConfigOverrides {
    std::optional<std::string> service_url;    // SITE_BASE
    std::optional<std::string> ip_lookup_url;  // IP_LOOKUP_URL

    // VESTRAL_SERVICE_URL and VESTRAL_IP_LOOKUP_URL; unset or empty: none.
    static ConfigOverrides from_environment();
};

// The files as `base` gives them, with "/config.js" rewritten by the overrides.
shell::AssetLookup with_config_overrides(shell::AssetLookup base, ConfigOverrides overrides);

}  // namespace vestral
