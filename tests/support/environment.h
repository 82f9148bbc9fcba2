#pragma once

#include <map>
#include <string>

namespace vestral::test_support {

// The test process's own environment as name and value, for a child process
// that starts from it with a few variables changed.
std::map<std::string, std::string> current_environment();

// Fills a pipe until a write would block, with line feeds only, as a reader
// that never reads would leave it.
void fill_pipe(int fd);

}  // namespace vestral::test_support
