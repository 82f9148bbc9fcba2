#include "backend/webhook/session.h"

#include "backend/runtime/named_task.h"
#include "backend/runtime/runtime.h"
#include "backend/webhook/reply_writer.h"
#include "backend/webhook/request_reader.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace vestral {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

using serving::Exchange;
using serving::IdleWatch;
using serving::Session;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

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
