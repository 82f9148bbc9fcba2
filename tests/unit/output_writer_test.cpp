#include "backend/base/console.h"
#include "backend/base/output_writer.h"
#include "support/environment.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <regex>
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

// Standard output or error (`fd`) as a pipe read on a thread of its own
// while the object lives.
class StreamCapture {
public:
    explicit StreamCapture(int fd) : m_fd(fd), m_saved(::dup(fd))
    {
        flush_output();
        int pipe_fds[2];
        EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
        ::dup2(pipe_fds[1], fd);
        ::close(pipe_fds[1]);
        m_reader = std::thread([this, in = pipe_fds[0]] {
            char buffer[65536];
            for (ssize_t got; (got = ::read(in, buffer, sizeof buffer)) > 0;) {
                std::lock_guard lock(m_mutex);
                m_text.append(buffer, static_cast<std::size_t>(got));
            }
            ::close(in);
        });
    }

    ~StreamCapture() { stop(); }

    std::string text()
    {
        std::lock_guard lock(m_mutex);
        return m_text;
    }

    bool wait_for(const std::string& part, std::chrono::milliseconds limit)
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (text().find(part) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    std::string stop()
    {
        if (m_saved >= 0) {
            ::dup2(m_saved, m_fd);
            ::close(m_saved);
            m_saved = -1;
            m_reader.join();
        }
        return text();
    }

private:
    int m_fd;
    int m_saved;
    std::thread m_reader;
    std::mutex m_mutex;
    std::string m_text;
};

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// logs.txt is a named pipe nobody reads, as a disk that hangs: the writer's
// open waits for good. Console lines and echoes still come out at once, the
// lines queued for the file are held within a backlog counted in bytes
// (many short lines cost what they take in memory, not their text), a flush
// gives up on the file within its grace and says what it left, and once the
// file answers again it gets what was kept and the count of what was not.
TEST(OutputWriter, LogFileThatHangsHoldsUpNothingElse)
{
    test::TempHome home;
    const std::filesystem::path folder = home.path() / "log";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::mkfifo((folder / "logs.txt").c_str(), 0600), 0);
    StreamCapture out(STDOUT_FILENO);
    StreamCapture err(STDERR_FILENO);

    write_log_line(folder, "first\n");
    console_line("console after the hang");
    EXPECT_TRUE(out.wait_for("console after the hang\n", 1s));
    EXPECT_TRUE(err.wait_for("first\n", 1s));

    constexpr int k_lines = 200'000;
    for (int i = 0; i < k_lines; ++i) {
        write_log_line(folder, "l" + std::to_string(i) + "\n");
    }
    const auto flushing = std::chrono::steady_clock::now();
    flush_output();
    EXPECT_LT(std::chrono::steady_clock::now() - flushing, 5s);
    EXPECT_TRUE(err.wait_for(" lines were not written to logs.txt: the file did not take them before the end\n", 1s));

    // The file answers again: read it until it has been quiet for a while.
    const int fd = ::open((folder / "logs.txt").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string text;
    const auto read_until_quiet = [&] {
        auto quiet_since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - quiet_since < 500ms) {
            char buffer[65536];
            const auto got = ::read(fd, buffer, sizeof buffer);
            if (got > 0) {
                text.append(buffer, static_cast<std::size_t>(got));
                quiet_since = std::chrono::steady_clock::now();
            } else {
                // No writer between two lines, or nothing yet.
                std::this_thread::sleep_for(2ms);
            }
        }
    };
    read_until_quiet();
    write_log_line(folder, "after\n");
    read_until_quiet();
    ::close(fd);
    flush_output();
    out.stop();
    err.stop();

    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "first");
    EXPECT_EQ(lines.back(), "after");
    const std::size_t kept = lines.size() - 3;
    EXPECT_GT(kept, 1000u);
    EXPECT_LT(kept, static_cast<std::size_t>(k_lines) / 2);
    for (std::size_t i = 0; i < kept; ++i) {
        ASSERT_EQ(lines[i + 1], "l" + std::to_string(i)) << i;
    }
    std::smatch match;
    ASSERT_TRUE(
        std::regex_match(lines[kept + 1], match,
                         std::regex(R"(\[\d+\] log: (\d+) lines were dropped while the log file did not keep up)")))
        << lines[kept + 1];
    EXPECT_EQ(std::stoul(match[1].str()) + kept, static_cast<std::size_t>(k_lines));
}

// A file system that fills, as RLIMIT_FSIZE makes it (writes past the limit
// fall short, then fail): the lines that do not get in are counted in one
// line before the next that does, the line cut short is ended first, and
// every line was echoed meanwhile.
TEST(OutputWriter, FullFileCountsWhatItLostAndEndsTheCutLine)
{
    test::TempHome home;
    const std::filesystem::path folder = home.path() / "log";
    const std::string line(429, 'x');
    StreamCapture err(STDERR_FILENO);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit full = before;
    full.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    for (int i = 0; i < 10; ++i) {
        write_log_line(folder, std::to_string(i) + line.substr(1) + "\n");
    }
    flush_output();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    std::signal(SIGXFSZ, old_handler);
    write_log_line(folder, "room again\n");
    flush_output();
    const std::string echoed = err.stop();

    const std::string text = read_file(folder / "logs.txt");
    const std::string whole = "0" + line.substr(1) + "\n" + "1" + line.substr(1) + "\n";
    ASSERT_TRUE(text.starts_with(whole)) << text.substr(0, 100);
    const std::string rest = text.substr(whole.size());
    // 140 bytes of the third line, ended; 8 lines lost (the cut one included).
    EXPECT_TRUE(std::regex_match(rest, std::regex("2x{139}\n\\[\\d+\\] log: 8 lines were lost before this one: "
                                                  "logs.txt did not take them\nroom again\n")))
        << rest;
    for (int i = 0; i < 10; ++i) {
        EXPECT_NE(echoed.find(std::to_string(i) + line.substr(1) + "\n"), std::string::npos) << i;
    }
    EXPECT_NE(echoed.find("room again\n"), std::string::npos);
}

}  // namespace
}  // namespace vestral
