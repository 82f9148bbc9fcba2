#pragma once

#include "backend/runtime/async_mutex.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
    AsyncMutex m_mutex;
    std::optional<LastPublish> m_last_publish;
    std::optional<PullCycleState> m_last_pull;
};

using SharedAgentState = std::shared_ptr<AgentState>;

// Whole Unix seconds of the wall clock in decimal; "0" before 1970.
std::string unix_seconds_text();

}  // namespace vestral
