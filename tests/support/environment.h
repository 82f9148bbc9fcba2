#pragma once

#include <map>
#include <string>

namespace vestral::test_support {

// The test process's own environment as name and value, for a child process
// that starts from it with a few variables changed.
std::map<std::string, std::string> current_environment();

}  // namespace vestral::test_support
