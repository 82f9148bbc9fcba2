#pragma once

#include <functional>
#include <string_view>

namespace vestral {

// Prints one progress line (a line feed is added) to standard output, whole,
// even when several tasks print at once.
void console_line(std::string_view line);

// Replaces standard output as the destination of console lines (tests); an
// empty function restores standard output.
void set_console_sink(std::function<void(std::string_view)> sink);

}  // namespace vestral
