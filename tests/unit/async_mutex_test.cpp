// The coroutine mutex: waiters served in the order they asked, the lock
// handed straight to the next one, and one holder at a time across workers.

#include "backend/runtime/async_mutex.h"
#include "backend/runtime/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

namespace vestral {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> yield()
{
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<void> take_in_turn(AsyncMutex& mutex, int id, int& asked, std::vector<int>& order)
{
    ++asked;
    auto lock = mutex.lock();
    const AsyncMutex::Guard guard = co_await named_task(lock);
    order.push_back(id);
    auto pause = yield();
    co_await named_task(pause);
}

// The holder waits until every waiter is queued, lets go, and at once asks
// again: it must come after all of them, because letting go hands the lock
// to the first waiter rather than freeing it for whoever asks next.
asio::awaitable<void> hold_then_ask_again(AsyncMutex& mutex, int& asked, std::vector<int>& order, int waiters)
{
    auto executor = co_await asio::this_coro::executor;
    {
        auto lock = mutex.lock();
        const AsyncMutex::Guard guard = co_await named_task(lock);
        for (int id = 0; id < waiters; ++id) {
            asio::co_spawn(executor, take_in_turn(mutex, id, asked, order), asio::detached);
        }
        while (asked < waiters) {
            auto pause = yield();
            co_await named_task(pause);
        }
    }
    auto again = mutex.lock();
    const AsyncMutex::Guard guard = co_await named_task(again);
    order.push_back(-1);
}

TEST(AsyncMutexTest, ServesWaitersInOrderAndHandsTheLockOn)
{
    asio::io_context io;
    AsyncMutex mutex;
    int asked = 0;
    std::vector<int> order;
    asio::co_spawn(io, hold_then_ask_again(mutex, asked, order, 5), asio::detached);
    io.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, -1}));
}

struct Shared {
    AsyncMutex mutex;
    std::atomic<int> holders{0};
    std::atomic<bool> overlapped{false};
    int count = 0;  // guarded by the mutex alone
};

// Each round holds the lock across a suspension, where a second holder
// would show.
asio::awaitable<void> count_rounds(Shared& shared, int rounds)
{
    for (int i = 0; i < rounds; ++i) {
        auto lock = shared.mutex.lock();
        const AsyncMutex::Guard guard = co_await named_task(lock);
        if (shared.holders.fetch_add(1) != 0) {
            shared.overlapped = true;
        }
        auto pause = yield();
        co_await named_task(pause);
        ++shared.count;
        shared.holders.fetch_sub(1);
    }
}

TEST(AsyncMutexTest, OneHolderAtATimeAcrossWorkers)
{
    constexpr int k_tasks = 8;
    constexpr int k_rounds = 200;
    Runtime runtime(4);
    Shared shared;
    std::vector<std::future<void>> done;
    for (int t = 0; t < k_tasks; ++t) {
        done.push_back(
            asio::co_spawn(connection_executor(runtime.executor()), count_rounds(shared, k_rounds), asio::use_future));
    }
    for (auto& task : done) {
        ASSERT_EQ(task.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        task.get();
    }
    EXPECT_FALSE(shared.overlapped);
    EXPECT_EQ(shared.count, k_tasks * k_rounds);
}

}  // namespace
}  // namespace vestral
