#pragma once

#include <functional>
#include <string_view>

namespace vestral {

// Prints one progress line (a line feed is added) to standard output, whole,
// even when several tasks print at once. The line is queued for the output
// writer (output_writer.h): the caller never waits on standard output.
void console_line(std::string_view line);

// Replaces standard output as the destination of console lines (tests): the
// sink is called at once, on the printing thread. An empty function restores
// standard output.
void set_console_sink(std::function<void(std::string_view)> sink);

}  // namespace vestral
