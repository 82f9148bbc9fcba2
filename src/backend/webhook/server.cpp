#include "backend/webhook/server.h"

#include "backend/base/console.h"
#include "backend/runtime/blocking.h"
#include "backend/runtime/descriptor_budget.h"
#include "backend/runtime/named_task.h"
#include "backend/runtime/panic_hook.h"
#include "backend/runtime/runtime.h"
#include "backend/webhook/connection_table.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vestral {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Enough pending connections for a burst of page loads from the window.
constexpr int k_listen_backlog = 128;

// Beast's form of "HTTP/1.1", for a reply to a request whose own version
// could not be read.
constexpr unsigned k_http_1_1 = 11;

// Accepting pauses this long after a failure that retrying at once would
// repeat, such as running out of file descriptors.
constexpr std::chrono::seconds k_accept_pause{1};
// UI files are sent in pieces of this size, each read off the worker threads.
constexpr std::size_t k_file_chunk = 64 * 1024;

// A local client sends its header at once; ten seconds leave room for a
// paused debugger or a request typed by hand, and end a client that trickles.
constexpr std::chrono::seconds k_header_timeout{10};
// The largest body, 32 MiB, takes well under a second from a local client.
constexpr std::chrono::seconds k_body_timeout{60};
// Browsers reopen a closed kept-alive connection without a fuss; an idle one
// costs a descriptor and memory.
constexpr std::chrono::seconds k_idle_timeout{30};
// A client that takes in no part of its reply for this long has gone.
constexpr std::chrono::seconds k_write_timeout{30};
// Far more than the window and any local tool open; bounds the memory that a
// flood of connections can hold.
constexpr std::size_t k_max_connections = 4096;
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

[[noreturn]] void throw_bind_failure(std::uint16_t port, const boost::system::error_code& error)
{
    throw std::runtime_error("error binding to 127.0.0.1:" + std::to_string(port) +
                             ": error creating server listener: " + error.message());
}

tcp::acceptor bind_listener(const asio::any_io_executor& executor, std::uint16_t port)
{
    boost::system::error_code error;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw_bind_failure(port, boost::system::error_code(errno, boost::system::system_category()));
    }
    tcp::acceptor acceptor(executor);
    acceptor.assign(tcp::v4(), fd, error);
    if (error) {
        ::close(fd);
        throw_bind_failure(port, error);
    }
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) {
        acceptor.bind(endpoint, error);
    }
    if (!error) {
        acceptor.listen(k_listen_backlog, error);
    }
    if (!error) {
        acceptor.non_blocking(true, error);
    }
    if (error) {
        throw_bind_failure(port, error);
    }
    return acceptor;
}

bool skippable_accept_failure(const boost::system::error_code& error)
{
    return error == asio::error::connection_refused || error == asio::error::connection_reset ||
           error == asio::error::connection_aborted;
}

AgentRequest request_head(const http::request<http::string_body>& message)
{
    AgentRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return request;
}

bool expects_continue(const AgentRequest& request)
{
    const auto expect = request.header("Expect");
    if (!expect || expect->size() != 12) {
        return false;
    }
    std::string lower(*expect);
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower == "100-continue";
}

// A body is forbidden with these statuses; one passed on from elsewhere is dropped.
bool body_forbidden(unsigned status)
{
    return status < 200 || status == 204 || status == 304;
}

template <class Message>
void set_reply_fields(Message& message, const AgentReply& reply, unsigned version, bool keep_alive)
{
    message.version(version);
    message.result(reply.status);
    if (!reply.content_type.empty()) {
        message.set(http::field::content_type, reply.content_type);
    }
    for (const auto& [name, value] : reply.headers) {
        message.insert(name, value);
    }
    // API answers carry keys and tokens: no browser may keep them in its
    // cache. The UI files may stay cached.
    if (!reply.file) {
        message.set(http::field::cache_control, "no-store");
    }
    message.keep_alive(keep_alive);
}

// None when the file shrank or failed while it was being sent: the announced
// length can no longer be kept.
asio::awaitable<std::optional<std::string>> read_chunk(const asio::any_io_executor& blocking,
                                                       const std::shared_ptr<OpenFile>& file, std::uint64_t offset,
                                                       std::size_t length)
{
    auto on_pool = run_blocking(blocking, [file, offset, length] { return file->read_bytes(offset, length); });
    co_return co_await named_task(on_pool);
}

// Sends a UI file: the header with its length, then the bytes piece by piece.
// False when the connection cannot go on.
asio::awaitable<bool> write_file_reply(beast::tcp_stream& stream, const AgentReply& reply, unsigned version,
                                       bool keep_alive, const ConnectionLimits& limits, const AgentContext& context)
{
    http::response<http::buffer_body> message;
    set_reply_fields(message, reply, version, keep_alive);
    message.set(http::field::last_modified, reply.file->last_modified);
    message.content_length(reply.file->size);
    message.body().data = nullptr;
    message.body().more = true;
    http::response_serializer<http::buffer_body> serializer(message);
    stream.expires_after(limits.write_timeout);
    auto [header_error, header_bytes] = co_await http::async_write_header(stream, serializer, use_tuple);
    if (header_error) {
        co_return false;
    }
    std::uint64_t offset = 0;
    while (offset < reply.file->size) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(k_file_chunk, reply.file->size - offset));
        std::optional<std::string> chunk = co_await read_chunk(context.blocking, reply.file, offset, length);
        if (!chunk) {
            co_return false;
        }
        offset += length;
        message.body().data = chunk->data();
        message.body().size = chunk->size();
        message.body().more = true;
        stream.expires_after(limits.write_timeout);
        auto [error, written] = co_await http::async_write(stream, serializer, use_tuple);
        if (error && error != http::error::need_buffer) {
            co_return false;
        }
    }
    message.body().data = nullptr;
    message.body().size = 0;
    message.body().more = false;
    stream.expires_after(limits.write_timeout);
    auto [error, written] = co_await http::async_write(stream, serializer, use_tuple);
    co_return !error;
}

asio::awaitable<bool> write_reply(beast::tcp_stream& stream, const AgentReply& reply, unsigned version,
                                  bool keep_alive, const ConnectionLimits& limits, const AgentContext& context)
{
    if (reply.file) {
        co_return co_await write_file_reply(stream, reply, version, keep_alive, limits, context);
    }
    stream.expires_after(limits.write_timeout);
    http::response<http::string_body> message;
    set_reply_fields(message, reply, version, keep_alive);
    if (!body_forbidden(reply.status)) {
        message.body() = reply.body;
        message.prepare_payload();
    }
    auto [error, written] = co_await http::async_write(stream, message, use_tuple);
    co_return !error;
}

// The answer to a request whose header could not be read, if it gets one: a
// client that went away or timed out gets none.
std::optional<AgentReply> unreadable_request_reply(const boost::system::error_code& error)
{
    if (error == http::error::header_limit) {
        return text_reply(431, "Request header fields too large");
    }
    if (error.category() != http::make_error_code(http::error::bad_target).category() ||
        error == http::error::end_of_stream || error == http::error::partial_message ||
        error == http::error::short_read) {
        return std::nullopt;
    }
    const char* reason = "Malformed request";
    if (error == http::error::bad_method || error == http::error::bad_target || error == http::error::bad_version) {
        reason = "Malformed request line";
    } else if (error == http::error::bad_field || error == http::error::bad_value ||
               error == http::error::bad_obs_fold || error == http::error::bad_line_ending) {
        reason = "Malformed header field";
    } else if (error == http::error::bad_content_length || error == http::error::multiple_content_length) {
        reason = "Malformed Content-Length";
    } else if (error == http::error::bad_transfer_encoding) {
        reason = "Unsupported Transfer-Encoding";
    }
    return text_reply(400, reason);
}

// True when a request's Transfer-Encoding is anything but the chunked coding
// alone. The agent decodes no other coding, and the parser reads a request
// whose codings do not end in chunked as one without a body, so its body would
// be taken for the next request on the connection. The parser's own framing
// must agree too, so that no list it reads otherwise slips through.
bool unsupported_transfer_coding(const http::request_parser<http::string_body>& parser)
{
    const auto fields = parser.get().equal_range(http::field::transfer_encoding);
    if (fields.first == fields.second) {
        return false;
    }
    std::size_t codings = 0;
    bool all_chunked = true;
    for (auto field = fields.first; field != fields.second; ++field) {
        std::string_view list = field->value();
        while (!list.empty()) {
            const auto comma = list.find(',');
            std::string_view coding = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
                coding.remove_prefix(1);
            }
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
                coding.remove_suffix(1);
            }
            if (coding.empty()) {
                continue;
            }
            ++codings;
            all_chunked = all_chunked && beast::iequals(coding, "chunked");
        }
    }
    return !(codings == 1 && all_chunked && parser.chunked());
}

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

// What every connection of one listener is served with.
struct Service {
    AgentContext context;
    RequestHandler handler;
    ConnectionLimits limits;
};

// What one connection's requests are served with.
struct Session {
    beast::tcp_stream& stream;
    beast::flat_buffer& buffer;
    const Service& service;
    ConnectionLease& lease;
    IdleTrim& trim;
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
    session.stream.expires_after(session.service.limits.idle_timeout);
    auto [error, got] = co_await session.stream.async_read_some(session.buffer.prepare(k_idle_buffer), use_tuple);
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
    session.stream.expires_after(session.service.limits.body_timeout);
    if (expects_continue(request)) {
        http::response<http::empty_body> proceed(http::status::continue_, parser.get().version());
        auto [error, written] = co_await http::async_write(session.stream, proceed, use_tuple);
        if (error) {
            co_return false;
        }
    }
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
    session.stream.expires_after(session.service.limits.header_timeout);
    auto [head_error, head_bytes] = co_await http::async_read_header(session.stream, session.buffer, parser, use_tuple);
    if (head_error) {
        auto answer = unreadable_request_reply(head_error);
        if (!answer) {
            co_return std::nullopt;
        }
        co_return answered(std::move(*answer), k_http_1_1);
    }
    if (unsupported_transfer_coding(parser)) {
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
        // Nothing is read or written while the handler runs.
        session.stream.expires_never();
        auto responding = respond(*exchange, service);
        const AgentReply reply = co_await named_task(responding);
        const bool reuse = keep_alive(*exchange, reply);
        auto writing = write_reply(session.stream, reply, exchange->version, reuse, service.limits, service.context);
        if (!co_await named_task(writing)) {
            co_return Ending::ClientGone;
        }
        if (!reuse) {
            co_return Ending::AgentClosed;
        }
        session.lease.end_request();
    }
}

// The connection's task owns its stream, its buffer and its lease; an
// exception that ends it (from a route, say) ends them too, and the spawn's
// handler logs it.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Service> service,
                                       ConnectionLease admitted)
{
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    ConnectionLease lease = std::move(admitted);
    lease.set_closer([&stream] { stream.close(); });
    const auto executor = co_await asio::this_coro::executor;
    IdleTrim& trim = IdleTrim::of(executor);
    Ending ending = Ending::ClientGone;
    if (!lease.closed_early()) {
        Session session{stream, buffer, *service, lease, trim, executor};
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

void notice_connection_cap(std::size_t cap)
{
    console_line("⚠️ Достигнут предел соединений агента: " + std::to_string(cap) +
                 "; простаивающие соединения закрываются");
}

}  // namespace

std::size_t connection_cap(std::uint64_t file_limit)
{
    return std::clamp<std::size_t>(usable_descriptors(file_limit), 1, k_max_connections);
}

ConnectionLimits default_connection_limits()
{
    return ConnectionLimits{
        .header_timeout = k_header_timeout,
        .body_timeout = k_body_timeout,
        .idle_timeout = k_idle_timeout,
        .write_timeout = k_write_timeout,
        .max_connections = connection_cap(file_limit()),
        .budget = &descriptor_budget(),
    };
}

asio::awaitable<void> serve_http(AgentContext context, std::uint16_t port,
                                 std::function<void(std::uint16_t)> on_listening, ConnectionLimits limits,
                                 RequestHandler handler)
{
    const auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor = bind_listener(executor, port);
    context.port = acceptor.local_endpoint().port();
    const auto table = std::make_shared<ConnectionTable>(limits.max_connections, notice_connection_cap, limits.budget);
    // A UI file makes room for its descriptor as a new connection does.
    context.file_descriptor = [weak = std::weak_ptr<ConnectionTable>(table)] {
        const auto held = weak.lock();
        return held ? held->file_descriptor() : descriptor_budget().one_ticket();
    };
    const auto shared = std::make_shared<const Service>(Service{std::move(context), std::move(handler), limits});
    if (on_listening) {
        on_listening(shared->context.port);
    }
    asio::steady_timer pause(executor);
    for (;;) {
        const auto connection = connection_executor(executor);
        auto [error, socket] = co_await acceptor.async_accept(connection, use_tuple);
        if (error) {
            if (skippable_accept_failure(error)) {
                continue;
            }
            pause.expires_after(k_accept_pause);
            co_await pause.async_wait(use_tuple);
            continue;
        }
        auto slot = table->admit(connection);
        if (!slot) {
            // Every open connection is inside a request: this one must wait
            // for a later try of its client.
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        const int fd = socket.native_handle();
        ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // The connection's task is made on its own worker, so that its memory
        // comes from that worker's heap and not from the listener's, where the
        // event loop's per-socket records stay for reuse: freed task memory
        // there would be pinned by them and never go back to the system.
        asio::post(connection, [connection, socket = std::move(socket), shared,
                                lease = ConnectionLease(table, std::move(slot))]() mutable {
            asio::co_spawn(connection, serve_connection(std::move(socket), shared, std::move(lease)),
                           log_task_panic("agent connection"));
        });
    }
}

}  // namespace vestral
