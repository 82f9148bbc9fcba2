#pragma once

#include "backend/runtime/async_mutex.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vestral {

struct LastPublish {
    std::string publish_id;
    std::string title;
    std::vector<std::string> platforms;
    std::string at;      // whole Unix seconds in decimal, "0" before 1970
    std::string status;  // "processing", then "success" or "error"
};

// How the pull loop's last cycle ended, as GET /status shows it.
struct PullCycleState {
    // "no_session" (no session token, no poll made), "ok" (the poll was
    // answered 2xx and read), "session_refused" (the poll was answered 401 or
    // 403) or "error" (any other failed cycle).
    std::string status;
    std::string message;  // the cycle's error text as its outcome line prints it; "" when none
    std::string at;       // the end of the cycle in whole Unix seconds
};

// The state shared by the publish and status routes and the pull loop.
class AgentState {
public:
    // None before the first cycle has ended.
    boost::asio::awaitable<std::optional<PullCycleState>> last_pull()
    {
        auto guard = co_await m_mutex.lock();
        co_return m_last_pull;
    }

    boost::asio::awaitable<void> set_last_pull(PullCycleState cycle)
    {
        auto guard = co_await m_mutex.lock();
        m_last_pull = std::move(cycle);
    }

    // Marks one publication as under way for as long as it lives.
    class Flight {
    public:
        Flight(AgentState& state, std::uint64_t id) : m_state(&state), m_id(id) {}
        Flight(Flight&& other) noexcept : m_state(std::exchange(other.m_state, nullptr)), m_id(other.m_id) {}
        Flight(const Flight&) = delete;
        Flight& operator=(const Flight&) = delete;
        Flight& operator=(Flight&&) = delete;
        ~Flight()
        {
            if (m_state != nullptr) {
                m_state->land(m_id);
            }
        }

    private:
        AgentState* m_state;
        std::uint64_t m_id;
    };

    // The publication stays among those under way until the flight ends,
    // whichever way its task ends.
    [[nodiscard]] Flight take_off(LastPublish record);

    // The publications under way now, oldest first. It never waits for a
    // task, so any thread may ask (the window does, when it is closed).
    std::vector<LastPublish> in_flight() const;

    boost::asio::awaitable<std::optional<LastPublish>> last_publish()
    {
        auto guard = co_await m_mutex.lock();
        co_return m_last_publish;
    }

    boost::asio::awaitable<void> begin_publish(LastPublish record)
    {
        auto guard = co_await m_mutex.lock();
        m_last_publish = std::move(record);
    }

    // Sets the final status only while the record is still this publication's.
    boost::asio::awaitable<void> finish_publish(std::string publish_id, std::string status)
    {
        auto guard = co_await m_mutex.lock();
        if (m_last_publish && m_last_publish->publish_id == publish_id) {
            m_last_publish->status = std::move(status);
        }
    }

private:
    void land(std::uint64_t id);

    AsyncMutex m_mutex;
    std::optional<LastPublish> m_last_publish;
    std::optional<PullCycleState> m_last_pull;


    mutable std::mutex m_flights_mutex;
    std::uint64_t m_next_flight = 0;
    std::vector<std::pair<std::uint64_t, LastPublish>> m_flights;
};

using SharedAgentState = std::shared_ptr<AgentState>;

// Whole Unix seconds of the wall clock in decimal; "0" before 1970.
std::string unix_seconds_text();

}  // namespace vestral
