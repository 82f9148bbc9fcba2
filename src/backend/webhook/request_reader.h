#pragma once

#include "backend/runtime/runtime.h"
#include "backend/webhook/connection_table.h"
#include "backend/webhook/framing.h"
#include "backend/webhook/http_types.h"
#include "backend/webhook/session.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <memory>
#include <optional>

// Reading one connection's requests: the wait for the next one, its header
// and its body.
namespace vestral::serving {

// Closes a connection that waits for its next request longer than its
// limit. A kept-alive connection under load waits thousands of times a
// second; rather than a timer set and cancelled for each wait, its one timer
// stays set for the earliest moment the current wait may end, and when it
// fires, it looks at the deadline in force then: it closes the connection, or
// waits on until that deadline, or (between waits) rests until the next wait.
// Used on the connection's executor only.
class IdleWatch {
public:
    using Clock = std::chrono::steady_clock;

    IdleWatch(const boost::asio::any_io_executor& executor, boost::beast::tcp_stream& stream)
        : m_state(std::make_shared<State>(executor, stream))
    {
    }
    IdleWatch(const IdleWatch&) = delete;
    IdleWatch& operator=(const IdleWatch&) = delete;
    ~IdleWatch()
    {
        // A firing already queued finds the stream gone.
        m_state->stream = nullptr;
        m_state->timer.cancel();
    }

    // A wait begins that may last `limit`.
    void begin(Clock::duration limit)
    {
        State& state = *m_state;
        state.due = Clock::now() + limit;
        if (!state.armed || state.timer.expiry() > state.due) {
            arm(m_state);
        }
    }
    // The wait ended in time.
    void end() { m_state->due = Clock::time_point::max(); }

private:
    struct State {
        State(const boost::asio::any_io_executor& executor, boost::beast::tcp_stream& watched)
            : timer(executor), stream(&watched)
        {
        }
        boost::asio::steady_timer timer;
        boost::beast::tcp_stream* stream;
        Clock::time_point due = Clock::time_point::max();
        bool armed = false;
    };

    static void arm(const std::shared_ptr<State>& state)
    {
        // Setting the expiry cancels a wait that is pending; its handler ends
        // at the error it gets.
        state->timer.expires_at(state->due);
        state->armed = true;
        state->timer.async_wait([state](const boost::system::error_code& error) { fired(state, error); });
    }

    static void fired(const std::shared_ptr<State>& state, const boost::system::error_code& error)
    {
        if (error || state->stream == nullptr) {
            return;
        }
        if (state->due == Clock::time_point::max()) {
            state->armed = false;
        } else if (Clock::now() >= state->due) {
            state->armed = false;
            state->stream->close();
        } else {
            arm(state);
        }
    }

    std::shared_ptr<State> m_state;
};

// What one connection's requests are served with.
struct Session {
    boost::beast::tcp_stream& stream;
    boost::beast::flat_buffer& buffer;
    const Service& service;
    ConnectionLease& lease;
    IdleTrim& trim;
    IdleWatch& idle;
    boost::asio::any_io_executor executor;
};

// One request as the session read it, and what its reply needs of the reading.
struct Exchange {
    AgentRequest request;
    unsigned version = k_http_1_1;
    // The whole request was read and its client would keep the connection.
    bool reusable = false;
    // The reply decided while reading, before any route: one to a request that
    // could not be read or that the screening refused.
    std::optional<AgentReply> answer;
    // Held from the end of the header to the end of the reply.
    std::optional<IdleTrim::Busy> busy;
};

// The next request of the connection, screened, with its body when it may
// have one; none when the client went without one.
boost::asio::awaitable<std::optional<Exchange>> read_request(Session& session);

}  // namespace vestral::serving
