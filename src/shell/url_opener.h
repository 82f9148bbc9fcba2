#pragma once

#include "shell/plugin.h"

#include <string_view>

namespace shell::url_opener {

// The addresses the plugin opens: mailto:, tel:, http:// or https://, then a
// word character, then at least one more character.
inline constexpr std::string_view k_pattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

bool allowed(std::string_view address);

// The plugin "shell" with its defaults: a page script that hands _blank links
// to the user's default application, the page API __SHELL__.shell.open(path),
// and the default permission that allows "open".
Plugin init();

}  // namespace shell::url_opener
