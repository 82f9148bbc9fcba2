/*
 * Turns a message into a "[seconds] message" line and writes it at once on the calling thread,
 * appending to logs.txt in the log folder and then echoing it to standard error. log_dir picks the
 * folder from HOME, and redact_log_message masks a word in UI lines before they reach append_log.
 */
#include "backend/action_log.h"

#include "backend/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <system_error>

namespace vestral {
namespace {

void append_to_file(const std::filesystem::path& file, std::string_view line)
{
    // The file is opened afresh for each line; O_APPEND puts every write at the current end. A
    // failed open drops the line from the file without a word.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return;
    }
    while (!line.empty()) {
        const ssize_t written = ::write(fd, line.data(), line.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // A short write leaves the rest in the view for the next pass, so a line goes out whole
        // unless a write fails outright.
        line.remove_prefix(static_cast<std::size_t>(written));
    }
    ::close(fd);
}

}  // namespace

std::filesystem::path log_dir()
{
    // HOME is taken as it stands, whatever bytes it holds; unlike the data
    // directory, the log never looks at LOCALAPPDATA.
    if (const char* home = std::getenv("HOME")) {
        return std::filesystem::path(home) / ".local/share/vestral";
    }
    // Used only when HOME is unset.
    return "/tmp/vestral";
}

void append_log(std::string_view message)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // A clock reading before the epoch drops the line entirely, including its echo.
    if (now.tv_sec < 0) {
        return;
    }
    std::string line = "[" + std::to_string(now.tv_sec) + "] ";
    line += message;
    line += '\n';

    const std::filesystem::path folder = log_dir();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // A folder that cannot be made costs the line both the file and the standard error echo.
    if (error) {
        return;
    }
    append_to_file(folder / "logs.txt", line);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string redact_log_message(std::string_view message)
{
    return text::replace_all(message, "password", "***");
}

}  // namespace vestral
