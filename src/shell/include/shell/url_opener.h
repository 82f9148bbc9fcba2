#pragma once

#include "shell/plugin.h"

#include <expected>
#include <string>
#include <string_view>

namespace shell::url_opener {

// The addresses the plugin opens: mailto:, tel:, http:// or https://, then a
// word character, then at least one more character.
inline constexpr std::string_view k_pattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// Empty when the plugin may hand the address to the desktop; else why not.
// Beyond the pattern, the address must be one line of visible characters
// that parses as a URL of the pattern's scheme, and a web address must name
// its host plainly (no user part before it, no encoded delimiters in it).
std::expected<void, std::string> check(std::string_view address);

// The plugin "shell" with its defaults: a page script that hands _blank links
// to the user's default application, the page API __SHELL__.shell.open(path),
// and the default permission that allows "open".
Plugin init();

}  // namespace shell::url_opener
