#pragma once

#include "backend/runtime/named_task.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace vestral {

// A mutex for coroutines: a task that waits is suspended, not its thread, and
// waiters are served in the order in which they asked. Hold it only to copy
// or write; never across another wait.
class AsyncMutex {
public:
    class Guard {
    public:
        explicit Guard(AsyncMutex* owner) : m_owner(owner) {}
        Guard(Guard&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard()
        {
            if (m_owner != nullptr) {
                m_owner->unlock();
            }
        }

    private:
        AsyncMutex* m_owner;
    };

    boost::asio::awaitable<Guard> lock()
    {
        auto initiation = [this](auto handler) {
            std::unique_lock lock(m_mutex);
            if (!m_locked) {
                m_locked = true;
                lock.unlock();
                auto executor = boost::asio::get_associated_executor(handler);
                boost::asio::post(executor, std::move(handler));
                return;
            }
            auto executor = boost::asio::get_associated_executor(handler);
            m_waiters.emplace_back(
                [executor, h = std::make_shared<decltype(handler)>(std::move(handler))]() mutable {
                    boost::asio::post(executor, std::move(*h));
                });
        };
        auto wait = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            std::move(initiation), boost::asio::use_awaitable);
        co_await named_task(wait);
        co_return Guard(this);
    }

private:
    void unlock()
    {
        std::function<void()> next;
        {
            std::lock_guard lock(m_mutex);
            if (m_waiters.empty()) {
                m_locked = false;
                return;
            }
            next = std::move(m_waiters.front());
            m_waiters.pop_front();
        }
        // Ownership passes straight to the next waiter.
        next();
    }

    std::mutex m_mutex;
    bool m_locked = false;
    std::deque<std::function<void()>> m_waiters;
};

}  // namespace vestral
