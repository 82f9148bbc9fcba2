/*
 * Tests the task journal, which records per-task channel outcomes and report state in tasks.json
 * under the data directory of a temporary HOME. The fixture swaps in a settable clock, so
 * timestamps, the order of owed reports and pruning by age are driven by the test. It also
 * captures console lines through a sink, so warnings can be compared word for word. TearDown
 * undoes both, so later tests see the real clock and console again.
 */
#include "backend/base/console.h"
#include "backend/task_poll/task_journal.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vestral {
namespace {

// Atomic start time that tests advance with += between journal calls; SetUp resets it so each test
// starts from the same moment.
std::atomic<std::int64_t> g_now{1'700'000'000};
std::int64_t test_clock()
{
    return g_now.load();
}

class TaskJournalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = 1'700'000'000;
        // set_clock takes a plain function pointer, hence the free function reading g_now;
        // TearDown passes nullptr.
        task_journal::set_clock(&test_clock);
        set_console_sink([this](std::string_view line) { lines.emplace_back(line); });
    }
    void TearDown() override
    {
        task_journal::set_clock(nullptr);
        set_console_sink({});
    }

    // Fails the test when the lookup errors or finds no entry, yet still returns an empty
    // JournalTask so the caller's checks run without dereferencing an empty result.
    static JournalTask found(const std::string& task_id)
    {
        auto entry = task_journal::find(task_id);
        EXPECT_TRUE(entry) << entry.error();
        EXPECT_TRUE(entry && *entry) << task_id;
        return entry && *entry ? **entry : JournalTask{};
    }

    std::filesystem::path file() const { return home.data_dir() / "tasks.json"; }

    test::TempHome home;
    std::vector<std::string> lines;
};

// Every change is on disk at once, each channel by its text and occurrence:
// a mark without an outcome (the process stopped in between) reads back as
// started.
TEST_F(TaskJournalTest, OutcomesAndMarksAreReadBackFromTheFile)
{
    // A task never written reads back as nullopt inside a successful result, which is distinct
    // from an error.
    EXPECT_EQ(task_journal::find("t1").value(), std::nullopt);
    ASSERT_TRUE(task_journal::mark_started("t1", "telegram", 0));
    ASSERT_TRUE(task_journal::record_outcome("t1", "telegram", 0, ChannelState::sent, "sent"));
    ASSERT_TRUE(task_journal::mark_started("t1", "telegram", 1));
    ASSERT_TRUE(task_journal::record_outcome("t1", "telegram", 1, ChannelState::unknown, "Telegram: timed out"));
    // An outcome recorded with no prior mark_started is accepted and creates its channel.
    ASSERT_TRUE(task_journal::record_outcome("t1", "vk", 0, ChannelState::failed, "VK API error: 5"));
    ASSERT_TRUE(task_journal::mark_started("t1", "max", 0));

    const JournalTask task = found("t1");
    // Four channels: telegram 0, telegram 1, vk 0 and max 0; the same channel name with another
    // occurrence number is a separate entry.
    ASSERT_EQ(task.channels.size(), 4u);
    EXPECT_EQ(task.find("telegram", 0)->state, ChannelState::sent);
    EXPECT_EQ(task.find("telegram", 1)->state, ChannelState::unknown);
    EXPECT_EQ(task.find("telegram", 1)->message, "Telegram: timed out");
    EXPECT_EQ(task.find("vk", 0)->state, ChannelState::failed);
    EXPECT_EQ(task.find("max", 0)->state, ChannelState::started);
    EXPECT_EQ(task.find("max", 1), nullptr);
    EXPECT_EQ(task.report, ReportState::none);
    // Reading the raw file shows that the started state is stored on disk, not inferred when read.
    std::ifstream in(file());
    const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(stored.find(R"("state":"started")"), std::string::npos) << stored;
}

// A report that was not accepted stays owed, the one tried longest ago
// listed first, until one is accepted.
TEST_F(TaskJournalTest, ReportsStayOwedUntilAccepted)
{
    for (const char* id : {"t1", "t2", "t3"}) {
        ASSERT_TRUE(task_journal::record_outcome(id, "vk", 0, ChannelState::sent, "sent"));
        ASSERT_TRUE(task_journal::record_report_due(id));
    }
    // t4 has an outcome but no record_report_due, so it never becomes owed.
    ASSERT_TRUE(task_journal::record_outcome("t4", "vk", 0, ChannelState::sent, "sent"));  // not yet due
    // Steps of 10 seconds give t1's refused attempt and t2's accepted one distinct times.
    g_now += 10;
    ASSERT_TRUE(task_journal::record_report("t1", false));
    g_now += 10;
    ASSERT_TRUE(task_journal::record_report("t2", true));

    // t2 was accepted and drops out; t3, never tried, comes before t1, tried at start plus 10; a
    // limit of 1 cuts the list to one.
    auto owed = task_journal::owed_reports(5);
    ASSERT_TRUE(owed);
    ASSERT_EQ(owed->size(), 2u);
    EXPECT_EQ((*owed)[0].task_id, "t3");  // never tried
    EXPECT_EQ((*owed)[1].task_id, "t1");
    EXPECT_EQ(task_journal::owed_reports(1).value().size(), 1u);
    EXPECT_EQ(found("t2").report, ReportState::accepted);
}

// Accepted and unfinished entries go after a week, owed ones stay; the
// number of kept accepted entries is bounded, the newest kept.
TEST_F(TaskJournalTest, OldEntriesArePruned)
{
    ASSERT_TRUE(task_journal::record_outcome("accepted", "vk", 0, ChannelState::sent, "sent"));
    ASSERT_TRUE(task_journal::record_report("accepted", true));
    ASSERT_TRUE(task_journal::mark_started("unfinished", "vk", 0));
    ASSERT_TRUE(task_journal::record_outcome("owed", "vk", 0, ChannelState::sent, "sent"));
    ASSERT_TRUE(task_journal::record_report("owed", false));

    // Moving past k_keep_seconds makes the first three entries old; the next write prunes them,
    // leaving only the owed entry and the fresh one, in that order.
    g_now += task_journal::k_keep_seconds + 1;
    ASSERT_TRUE(task_journal::record_outcome("fresh", "vk", 0, ChannelState::sent, "sent"));
    std::vector<std::string> kept;
    const std::vector<JournalTask> after_a_week = task_journal::entries().value();
    for (const JournalTask& task : after_a_week) {
        kept.push_back(task.task_id);
    }
    EXPECT_EQ(kept, (std::vector<std::string>{"owed", "fresh"}));

    // Writing k_keep_accepted + 3 accepted reports at rising times goes over the cap, so the
    // oldest accepted ones, a0 among them, are dropped while the owed entry stays.
    for (std::size_t i = 0; i < task_journal::k_keep_accepted + 3; ++i) {
        ++g_now;
        const std::string id = "a" + std::to_string(i);
        ASSERT_TRUE(task_journal::record_report(id, true));
    }
    const auto all = task_journal::entries().value();
    EXPECT_EQ(all.size(), task_journal::k_keep_accepted + 1);  // and the owed one
    EXPECT_EQ(all.back().task_id, "a" + std::to_string(task_journal::k_keep_accepted + 2));
    EXPECT_EQ(found("owed").report, ReportState::owed);
    EXPECT_FALSE(task_journal::find("a0").value());
}

// A file that is no journal is kept aside, said once, and a new one begun.
TEST_F(TaskJournalTest, UnreadableFileIsSetAside)
{
    // The content is valid JSON, but task_id holds a number, so it fails as a journal even though
    // it parses as JSON.
    std::filesystem::create_directories(home.data_dir());
    std::ofstream(file()) << R"({"tasks": [{"task_id": 5}]})";
    // The read still succeeds and reports no task: the bad file is renamed with a .unreadable
    // suffix and one console line names both files.
    EXPECT_EQ(task_journal::find("t1").value(), std::nullopt);
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "⚠️ Журнал задач tasks.json не читается; он сохранён как "
                  "tasks.json.unreadable, начат новый"}));
    EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "tasks.json.unreadable"));
    // The new journal takes writes at once after the old file is set aside.
    ASSERT_TRUE(task_journal::mark_started("t1", "vk", 0));
    EXPECT_EQ(found("t1").channels.size(), 1u);
}

}  // namespace
}  // namespace vestral
