// The runtime's workers: connections handed out in turn, each worker one
// thread of its own; memory handed back once the work has stopped.

#include "backend/runtime/runtime.h"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace vestral {
namespace {

std::thread::id thread_of(const boost::asio::any_io_executor& executor)
{
    std::promise<std::thread::id> ran;
    boost::asio::post(executor, [&ran] { ran.set_value(std::this_thread::get_id()); });
    auto future = ran.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return future.get();
}

TEST(RuntimeTest, ConnectionsGoToEveryWorkerInTurn)
{
    Runtime runtime(3);
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 6; ++i) {
        threads.push_back(thread_of(connection_executor(runtime.executor())));
    }
    EXPECT_EQ(std::set<std::thread::id>(threads.begin(), threads.end()).size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(threads[i], threads[i + 3]) << i;
        EXPECT_NE(threads[i], std::this_thread::get_id()) << i;
    }
    // The first worker runs the runtime's own tasks too.
    EXPECT_EQ(thread_of(runtime.executor()), thread_of(runtime.executor()));
}

TEST(RuntimeTest, StopEndsEveryWorker)
{
    Runtime runtime(3);
    for (int i = 0; i < 3; ++i) {
        (void)thread_of(connection_executor(runtime.executor()));
    }
    runtime.stop();
    // join() returns only once every worker has ended; a worker left running
    // would keep it waiting.
    auto joined = std::async(std::launch::async, [&runtime] { runtime.join(); });
    EXPECT_EQ(joined.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

std::atomic<int> g_trims{0};

class IdleTrimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_trims = 0;
        m_before = IdleTrim::set_action([] { ++g_trims; });
    }
    void TearDown() override { IdleTrim::set_action(m_before); }

    // Runs `step` on the runtime's first worker and waits for it.
    template <class Step>
    void on_worker(Step step)
    {
        std::promise<void> done;
        boost::asio::post(m_runtime.executor(), [&] {
            step();
            done.set_value();
        });
        done.get_future().wait();
    }

    Runtime m_runtime{1};
    IdleTrim::Action m_before = nullptr;
    std::optional<IdleTrim::Busy> m_busy;
};

TEST_F(IdleTrimTest, TrimsOnceAPauseAfterTheLastWorkEnds)
{
    auto& trim = IdleTrim::of(m_runtime.executor());
    on_worker([&] {
        // Two pieces of work, one after the other, as from a client that
        // sends its next request at once.
        { auto first = trim.busy(m_runtime.executor()); }
        { auto second = trim.busy(m_runtime.executor()); }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(g_trims, 1);
    // Nothing happens while nothing runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(g_trims, 1);
}

TEST_F(IdleTrimTest, WaitsWhileWorkIsInHand)
{
    auto& trim = IdleTrim::of(m_runtime.executor());
    on_worker([&] {
        { auto brief = trim.busy(m_runtime.executor()); }
        m_busy.emplace(trim.busy(m_runtime.executor()));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(g_trims, 0);
    on_worker([&] { m_busy.reset(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(g_trims, 1);
}

TEST_F(IdleTrimTest, WorkHandedOnEndsOnItsWorker)
{
    auto& trim = IdleTrim::of(m_runtime.executor());
    // The first work of the worker, moved into a holder before it ends.
    on_worker([&] {
        m_busy.emplace(trim.busy(m_runtime.executor()));
        m_busy.reset();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(g_trims, 1);
}

}  // namespace
}  // namespace vestral
