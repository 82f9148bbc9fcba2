// The name a download gets in the Downloads folder: the page's suggested
// name, kept inside the folder, numbered instead of overwriting.

#include "downloads.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace shell {
namespace {

// name labels the case in test names and in PrintTo. taken and chosen are names relative to the
// folder.
struct NameCase {
    const char* name;
    const char* suggested;
    std::vector<const char*> taken;
    const char* chosen;
};

// Prints only the case name, so gtest's parameter dumps stay short.
void PrintTo(const NameCase& value, std::ostream* out)
{
    *out << value.name;
}

class DownloadName : public ::testing::TestWithParam<NameCase> {};

TEST_P(DownloadName, IsTheSuggestedNameOrTheFirstFreeNumberedOne)
{
    const NameCase& c = GetParam();
    const std::filesystem::path folder = "/home/anna/Загрузки";
    std::set<std::filesystem::path> taken;
    for (const char* name : c.taken) {
        taken.insert(folder / name);
    }
    // Existence is a lookup in the set of full paths, so the naming rule is tested without
    // touching the disk.
    const auto chosen = choose_download_path(folder, c.suggested,
                                             [&](const std::filesystem::path& path) { return taken.contains(path); });
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, folder / c.chosen);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DownloadName,
    ::testing::Values(
        NameCase{"free", "vestral-logs-2026-12-16.jsonl", {}, "vestral-logs-2026-12-16.jsonl"},
        NameCase{"taken_once", "vestral-logs-2026-12-16.jsonl", {"vestral-logs-2026-12-16.jsonl"},
                 "vestral-logs-2026-12-16 (1).jsonl"},
        NameCase{"taken_twice",
                 "vestral-logs-2026-12-16.jsonl",
                 {"vestral-logs-2026-12-16.jsonl", "vestral-logs-2026-12-16 (1).jsonl"},
                 "vestral-logs-2026-12-16 (2).jsonl"},
        NameCase{"a_gap_is_filled", "a.txt", {"a.txt", "a (2).txt"}, "a (1).txt"},
        NameCase{"numbered_before_the_last_extension", "archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
        NameCase{"no_extension", "README", {"README"}, "README (1)"},
        NameCase{"cyrillic", "отчёт.pdf", {"отчёт.pdf"}, "отчёт (1).pdf"},
        NameCase{"a_path_keeps_its_last_part", "../../.config/autostart/evil.desktop", {}, "evil.desktop"},
        NameCase{"a_windows_path_keeps_its_last_part", "C:\\Users\\a\\b.txt", {}, "b.txt"},
        NameCase{"hidden_names_lose_their_dots", ".bashrc", {}, "bashrc"},
        NameCase{"dots_only", "..", {}, "download"},
        NameCase{"empty", "", {}, "download"},
        NameCase{"empty_and_taken", "", {"download"}, "download (1)"},
        NameCase{"control_characters", "a\nb\tc.txt", {}, "a_b_c.txt"},
        NameCase{"trailing_slash", "folder/", {}, "download"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.name; });

TEST(DownloadName, GivesUpWhenEveryNumberedNameIsTaken)
{
    // With every candidate taken, the search gives up and returns empty instead of looping
    // forever.
    const auto chosen = choose_download_path("/tmp/d", "a.txt", [](const std::filesystem::path&) { return true; });
    EXPECT_FALSE(chosen);
}

}  // namespace
}  // namespace shell
