#include "backend/webhook/request_reader.h"

#include "backend/runtime/named_task.h"
#include "backend/webhook/reply_writer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <utility>

namespace vestral::serving {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The whole request header: room for the cookies that other local services
// may have set on the same host, which browsers send here too.
constexpr std::uint32_t k_header_limit = 32 * 1024;
// A fresh or kept-alive connection waits for its next request with a buffer
// this small; a larger one is released between requests.
constexpr std::size_t k_idle_buffer = 512;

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

}  // namespace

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

}  // namespace vestral::serving
