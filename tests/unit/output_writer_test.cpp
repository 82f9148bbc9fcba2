#include "backend/base/console.h"
#include "backend/base/output_writer.h"
#include "support/environment.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vestral {
namespace {

using namespace std::chrono_literals;

// Standard output is a full pipe that nobody reads: printing does not wait,
// what does not fit the backlog is dropped and then counted in one line, and
// the lines kept come out in order once the pipe is read.
TEST(OutputWriter, ConsoleLinesPastTheBacklogAreDroppedAndCountedOnce)
{
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    test_support::fill_pipe(pipe_fds[1]);
    flush_output();
    const int saved_stdout = ::dup(STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[1]);

    constexpr int k_lines = 20'000;
    const std::string filler(90, 'x');
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < k_lines; ++i) {
        console_line(std::to_string(i) + " " + filler);
    }
    const auto printing = std::chrono::steady_clock::now() - started;

    std::string received;
    std::thread reader([&] {
        char buffer[65536];
        for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
            received.append(buffer, static_cast<std::size_t>(got));
        }
    });
    console_line("after");
    flush_output();
    ::dup2(saved_stdout, STDOUT_FILENO);
    ::close(saved_stdout);
    reader.join();
    ::close(pipe_fds[0]);

    EXPECT_LT(printing, 1s);
    std::vector<std::string> lines;
    std::istringstream stream(received);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    ASSERT_GE(lines.size(), 3u);
    const std::size_t kept = lines.size() - 2;
    EXPECT_LT(kept, static_cast<std::size_t>(k_lines));
    for (std::size_t i = 0; i < kept; ++i) {
        ASSERT_EQ(lines[i], std::to_string(i) + " " + filler) << i;
    }
    EXPECT_EQ(lines[kept], "⚠️ Стандартный вывод не читался: пропущено строк: " + std::to_string(k_lines - kept));
    EXPECT_EQ(lines.back(), "after");
}

}  // namespace
}  // namespace vestral
