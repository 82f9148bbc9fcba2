// The runtime's workers: connections handed out in turn, each worker one
// thread of its own.

#include "backend/runtime.h"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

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
    runtime.join();
}

}  // namespace
}  // namespace vestral
