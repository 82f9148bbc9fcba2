/*
 * Child-process helpers: a snapshot of environ as a map, and a way to fill a pipe to capacity.
 */
#include "support/environment.h"

#include <fcntl.h>
#include <unistd.h>

extern char** environ;

namespace vestral::test_support {

std::map<std::string, std::string> current_environment()
{
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        // An entry without '=' maps to an empty value. Only the first '=' splits, so values may
        // contain '='.
        environment[text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
    }
    return environment;
}

void fill_pipe(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const std::string feeds(4096, '\n');
    // Large writes run until the pipe would block, then single bytes fill the space left.
    while (::write(fd, feeds.data(), feeds.size()) > 0 || ::write(fd, "\n", 1) > 0) {
    }
    ::fcntl(fd, F_SETFL, flags);
}

}  // namespace vestral::test_support
