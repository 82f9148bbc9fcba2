/*
 * Checks the action log: append_log writes each message, led by a bracketed seconds stamp, to
 * logs.txt under HOME's .local/share/vestral and echoes the same bytes to standard error. Every
 * test uses a TempHome and reads captured output through captured_stderr, so the echo and the file
 * can be compared. Failing to make the directory or open the file must still echo. Redaction masks
 * only the lowercase word password.
 */
#include "backend/base/action_log.h"
#include "backend/base/output_writer.h"
#include "backend/security_service/device_config.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <regex>

namespace vestral {
namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// What reached standard error since CaptureStderr(), the queued echoes included.
std::string captured_stderr()
{
    // Queued echoes are flushed first, or the capture could end before they reach standard error
    // and miss them.
    flush_output();
    return GetCapturedStderr();
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // Binary mode keeps the bytes as written, so the file compares byte for byte with the echo.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ActionLog, AppendsStampedLinesAndEchoesThem)
{
    test::TempHome home;
    // Each stamp must lie between before and after, both in whole seconds.
    const auto before = std::time(nullptr);
    CaptureStderr();
    append_log("first");
    // An embedded newline gets no second stamp: the regex expects "two\nlines" under one stamp.
    append_log("two\nlines");
    const std::string echoed = captured_stderr();
    const auto after = std::time(nullptr);

    const std::string written = read_file(home.path() / ".local/share/vestral/logs.txt");
    EXPECT_EQ(written, echoed);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(written, match, std::regex(R"(\[(\d+)\] first\n\[(\d+)\] two\nlines\n)")))
        << written;
    for (int group : {1, 2}) {
        const long stamp = std::stol(match[group].str());
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
    }
}

TEST(ActionLog, DirectoryRuleIgnoresLocalAppData)
{
    test::TempHome home;
    const fs::path local = home.path() / "local";
    ::setenv("LOCALAPPDATA", local.c_str(), 1);
    CaptureStderr();
    append_log("line");
    // Read only to end the capture and flush the echo.
    captured_stderr();
    EXPECT_TRUE(fs::exists(home.path() / ".local/share/vestral/logs.txt"));
    EXPECT_FALSE(fs::exists(local / "vestral/logs.txt"));
    // The data directory still follows LOCALAPPDATA; only the log directory ignores it.
    EXPECT_EQ(data_dir(), local / "vestral");

    // HOME is used whatever bytes it holds; the data directory would refuse it.
    const std::string not_utf8 = home.path().string() + "/\xff";
    ::setenv("HOME", not_utf8.c_str(), 1);
    EXPECT_EQ(log_dir(), fs::path(not_utf8) / ".local/share/vestral");
    ::unsetenv("HOME");
    // With HOME unset, the log directory falls back to /tmp/vestral.
    EXPECT_EQ(log_dir(), fs::path("/tmp/vestral"));
}

// The file misses the line, the user still sees it.
TEST(ActionLog, DirectoryThatCannotBeMadeStillEchoes)
{
    test::TempHome home;
    fs::create_directories(home.path() / ".local/share");
    // A plain file where the vestral directory belongs makes creating that directory fail.
    std::ofstream(home.path() / ".local/share/vestral") << "a file, not a folder";
    CaptureStderr();
    append_log("not in the file");
    EXPECT_TRUE(std::regex_match(captured_stderr(), std::regex(R"(\[\d+\] not in the file\n)")));
}

TEST(ActionLog, FileThatCannotBeOpenedStillEchoes)
{
    test::TempHome home;
    // A directory named logs.txt makes opening the log file fail while its folder exists.
    fs::create_directories(home.path() / ".local/share/vestral/logs.txt");
    CaptureStderr();
    append_log("still shown");
    EXPECT_TRUE(std::regex_match(captured_stderr(), std::regex(R"(\[\d+\] still shown\n)")));
}

TEST(ActionLog, UiLinesHaveTheLowerCaseWordPasswordMaskedNotItsValue)
{
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"", ""},
        {"no secrets here", "no secrets here"},
        {"password=1 and password: 2", "***=1 and ***: 2"},
        {"passwordpassword", "******"},
        {"Password PASSWORD", "Password PASSWORD"},
        {"passwor", "passwor"},
        {"mypasswords", "my***s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_log_message(c.input), c.expected) << c.input;
    }
}

}  // namespace
}  // namespace vestral
