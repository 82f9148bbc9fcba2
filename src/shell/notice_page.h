#pragma once

#include "shell/builder.h"

#include <string>

namespace shell {

// The plain page of a notice, titled as the window, in its background
// colour ("#rrggbb", or empty for white) with text that reads on it. Every
// text is escaped: a notice may quote what came from outside.
std::string notice_page(const std::string& window_title, const Notice& notice, const std::string& background);

}  // namespace shell
