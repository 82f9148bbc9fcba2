#include "backend/webhook/session.h"

#include "backend/runtime/named_task.h"
#include "backend/runtime/runtime.h"
#include "backend/webhook/framing.h"
#include "backend/webhook/reply_writer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace vestral {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The whole request header: room for the cookies that other local services
// may have set on the same host, which browsers send here too.
constexpr std::uint32_t k_header_limit = 32 * 1024;
// A fresh or kept-alive connection waits for its next request with a buffer
// this small; a larger one is released between requests.
constexpr std::size_t k_idle_buffer = 512;
// After a reply that closes the connection, what the client still sends is
// read and dropped for a while, so that closing with unread bytes does not
// reset the connection before the client has read the reply. A client that
// was refused an oversized body may still be sending it: room for twice the
// largest body, at loopback speed well within the time.
constexpr std::chrono::seconds k_linger_timeout{10};
constexpr std::size_t k_linger_bytes = 2 * k_max_request_body;
constexpr std::size_t k_linger_buffer = 64 * 1024;

// Reads and drops what the client still sends after the last reply, within
// limits, until it closes its side.
asio::awaitable<void> linger(beast::tcp_stream& stream, beast::flat_buffer& buffer)
{
    buffer.clear();
    buffer.shrink_to_fit();
    stream.expires_after(k_linger_timeout);
    std::size_t dropped = 0;
    while (dropped < k_linger_bytes) {
        auto [error, got] = co_await stream.async_read_some(buffer.prepare(k_linger_buffer), use_tuple);
        if (error) {
            break;
        }
        dropped += got;
    }
}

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

    IdleWatch(const asio::any_io_executor& executor, beast::tcp_stream& stream)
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
        State(const asio::any_io_executor& executor, beast::tcp_stream& watched) : timer(executor), stream(&watched) {}
        asio::steady_timer timer;
        beast::tcp_stream* stream;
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
    beast::tcp_stream& stream;
    beast::flat_buffer& buffer;
    const Service& service;
    ConnectionLease& lease;
    IdleTrim& trim;
    IdleWatch& idle;
    asio::any_io_executor executor;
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

Exchange answered(AgentReply answer, unsigned version)
{
    Exchange exchange;
    exchange.version = version;
    exchange.answer = std::move(answer);
    return exchange;
}

// Waits, within the idle limit, for the first bytes of the next request.
// False when the client went or stayed quiet.
asio::awaitable<bool> await_next_request(Session& session)
{
    // The buffer a large request left behind is not held while idle.
    if (session.buffer.capacity() > k_idle_buffer) {
        session.buffer.shrink_to_fit();
    }
    session.idle.begin(session.service.limits.idle_timeout);
    auto [error, got] = co_await session.stream.socket().async_read_some(session.buffer.prepare(k_idle_buffer),
                                                                         use_tuple);
    session.idle.end();
    if (error) {
        co_return false;
    }
    session.buffer.commit(got);
    co_return true;
}

// Reads the body of a request that passed the screening, after a 100 Continue
// when the client waits for one. False when the client went or timed out.
asio::awaitable<bool> read_body(Session& session, http::request_parser<http::string_body>& parser,
                                AgentRequest& request)
{
    parser.body_limit(k_max_request_body);
    if (expects_continue(request)) {
        auto proceeding = write_continue(session.stream, parser.get().version(), session.service.limits.body_timeout);
        if (!co_await named_task(proceeding)) {
            co_return false;
        }
    }
    session.stream.expires_after(session.service.limits.body_timeout);
    auto [error, got] = co_await http::async_read(session.stream, session.buffer, parser, use_tuple);
    if (error == beast::error::timeout) {
        co_return false;
    }
    if (error == http::error::body_limit) {
        request.body_state = BodyState::TooLarge;
    } else if (error) {
        request.body_state = BodyState::BrokenOff;
        request.body_error = error.message();
    } else {
        request.body = std::move(parser.get().body());
    }
    co_return true;
}

// The next request of the connection, screened, with its body when it may
// have one; none when the client went without one.
asio::awaitable<std::optional<Exchange>> read_request(Session& session)
{
    if (session.buffer.size() == 0) {
        auto waiting = await_next_request(session);
        if (!co_await named_task(waiting)) {
            co_return std::nullopt;
        }
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(k_header_limit);
    // The announced length is judged here, not by the parser, so that an
    // oversized request still gets its reply.
    parser.body_limit(boost::none);
    // A header already in hand, as it mostly is, is parsed without a read;
    // one that is not is read within the header's time.
    boost::system::error_code head_error;
    if (session.buffer.size() > 0) {
        session.buffer.consume(parser.put(session.buffer.data(), head_error));
    }
    if (head_error == http::error::need_more || (!head_error && !parser.is_header_done())) {
        session.stream.expires_after(session.service.limits.header_timeout);
        auto [error, got] = co_await http::async_read_header(session.stream, session.buffer, parser, use_tuple);
        head_error = error;
    }
    if (head_error) {
        auto answer = unreadable_request_reply(head_error);
        if (!answer) {
            co_return std::nullopt;
        }
        co_return answered(std::move(*answer), k_http_1_1);
    }
    if (unsupported_transfer_coding(parser.get(), parser.chunked())) {
        co_return answered(text_reply(400, "Unsupported Transfer-Encoding"), parser.get().version());
    }
    if (!session.lease.begin_request()) {
        co_return std::nullopt;
    }
    Exchange exchange;
    exchange.busy.emplace(session.trim.busy(session.executor));
    exchange.request = request_head(parser.get());
    exchange.version = parser.get().version();
    const auto announced = parser.content_length();
    if (announced && *announced > k_max_request_body) {
        exchange.request.body_state = BodyState::TooLarge;
    }
    exchange.answer = screen_request(exchange.request, session.service.context);
    const bool body_wanted = !exchange.answer && exchange.request.body_state == BodyState::Complete;
    if (body_wanted && !parser.is_done()) {
        auto reading = read_body(session, parser, exchange.request);
        if (!co_await named_task(reading)) {
            co_return std::nullopt;
        }
    }
    exchange.reusable = parser.is_done() && parser.get().keep_alive();
    co_return exchange;
}

// The reply to a request read: the one decided while reading it, or the
// router's.
asio::awaitable<AgentReply> respond(Exchange& exchange, const Service& service)
{
    if (!exchange.answer) {
        auto handling = service.handler(exchange.request, service.context);
        AgentReply handled = co_await named_task(handling);
        exchange.answer = std::move(handled);
    }
    AgentReply reply = std::move(*exchange.answer);
    // The routes refuse HEAD; that answer, like any to HEAD, goes without a
    // body, so that the connection stays in step for the next request.
    if (exchange.request.method == "HEAD") {
        reply.body.clear();
    }
    co_return reply;
}

bool keep_alive(const Exchange& exchange, const AgentReply& reply)
{
    return exchange.reusable && !reply.close_connection;
}

// How one connection ended: whether the client may still be sending.
enum class Ending { ClientGone, AgentClosed };

asio::awaitable<Ending> serve_requests(Session& session)
{
    const Service& service = session.service;
    for (;;) {
        auto reading = read_request(session);
        std::optional<Exchange> exchange = co_await named_task(reading);
        if (!exchange) {
            co_return Ending::ClientGone;
        }
        // Nothing is read or written while the handler runs, so no time
        // limit runs either: each read and write sets its own.
        auto responding = respond(*exchange, service);
        const AgentReply reply = co_await named_task(responding);
        const bool reuse = keep_alive(*exchange, reply);
        auto writing = write_reply(session.stream, reply, exchange->version, reuse, service.limits.write_timeout,
                                   service.context.blocking);
        if (!co_await named_task(writing)) {
            co_return Ending::ClientGone;
        }
        if (!reuse) {
            co_return Ending::AgentClosed;
        }
        session.lease.end_request();
    }
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Service> service,
                                       ConnectionLease admitted)
{
    beast::tcp_stream stream(std::move(socket));
    // Replies are written at once as far as the socket takes them.
    boost::system::error_code unblocked;
    stream.socket().non_blocking(true, unblocked);
    beast::flat_buffer buffer;
    ConnectionLease lease = std::move(admitted);
    lease.set_closer([&stream] { stream.close(); });
    const auto executor = co_await asio::this_coro::executor;
    IdleTrim& trim = IdleTrim::of(executor);
    Ending ending = Ending::ClientGone;
    if (!lease.closed_early()) {
        IdleWatch idle(executor, stream);
        Session session{stream, buffer, *service, lease, trim, idle, executor};
        auto requests = serve_requests(session);
        ending = co_await named_task(requests);
    }
    if (ending == Ending::AgentClosed && stream.socket().is_open()) {
        // A connection that only drains what its client still sends may make
        // room for a new one.
        lease.end_request();
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_await linger(stream, buffer);
    }
    // The memory this connection held is handed back once its worker is quiet.
    const auto ended = trim.busy(executor);
}

}  // namespace vestral
