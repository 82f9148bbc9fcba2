#include "support/environment.h"

extern char** environ;

namespace vestral::test_support {

std::map<std::string, std::string> current_environment()
{
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        environment[text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
    }
    return environment;
}

}  // namespace vestral::test_support
