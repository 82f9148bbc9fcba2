#include "backend/base/action_log.h"

#include "backend/base/output_writer.h"
#include "backend/base/text.h"

#include <cstdlib>
#include <ctime>
#include <string>

namespace vestral {

std::filesystem::path log_dir()
{
    // HOME is taken as it stands, whatever bytes it holds; unlike the data
    // directory, the log never looks at LOCALAPPDATA.
    if (const char* home = std::getenv("HOME")) {
        return std::filesystem::path(home) / ".local/share/vestral";
    }
    return "/tmp/vestral";
}

std::optional<std::string> stamped_log_line(std::string_view message)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec < 0) {
        return std::nullopt;
    }
    std::string line = "[" + std::to_string(now.tv_sec) + "] ";
    line += message;
    line += '\n';
    return line;
}

void append_log(std::string_view message)
{
    // The time and the folder are those of the call; the writer thread makes
    // the folder, appends to the file and echoes the line.
    if (auto line = stamped_log_line(message)) {
        write_log_line(log_dir(), std::move(*line));
    }
}

std::string redact_log_message(std::string_view message)
{
    return text::replace_all(message, "password", "***");
}

}  // namespace vestral
