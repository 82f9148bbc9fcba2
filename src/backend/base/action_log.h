#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vestral {

std::filesystem::path log_dir();

// "[{seconds since the epoch}] {message}" and a line feed; none while the
// clock reads before the epoch.
std::optional<std::string> stamped_log_line(std::string_view message);

// Appends the stamped message to logs.txt and echoes it to standard error,
// through the output writer (output_writer.h): the caller never waits on the
// disk. Call flush_output() before anything that needs the line in the file.
void append_log(std::string_view message);

// The UI's log lines with every lower-case "password" written as "***". This
// masks the word only, never what follows it: a value the page puts in a log
// line stays in the log, so keep secrets out of log lines in the first place.
std::string redact_log_message(std::string_view message);

}  // namespace vestral
