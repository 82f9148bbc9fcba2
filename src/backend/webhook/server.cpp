#include "backend/webhook/server.h"

#include "backend/named_task.h"
#include "backend/panic_hook.h"
#include "backend/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace vestral {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Enough pending connections for a burst of page loads from the window.
constexpr int k_listen_backlog = 128;
// Accepting pauses this long after a failure that retrying at once would
// repeat, such as running out of file descriptors.
constexpr std::chrono::seconds k_accept_pause{1};
// UI files are sent in pieces of this size, each read off the worker threads.
constexpr std::size_t k_file_chunk = 64 * 1024;

struct Chunk {
    std::string bytes;
    bool failed = false;
};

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
    message.keep_alive(keep_alive);
}

// Runs on the blocking pool.
asio::awaitable<Chunk> read_chunk_task(std::shared_ptr<OpenFile> file, std::uint64_t offset, std::size_t length)
{
    Chunk chunk;
    chunk.bytes.resize(length);
    std::size_t done = 0;
    while (done < length) {
        const auto got = ::pread(file->fd, chunk.bytes.data() + done, length - done,
                                 static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            // The file shrank or failed while it was being sent: the
            // announced length can no longer be kept.
            chunk.failed = true;
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    co_return chunk;
}

asio::awaitable<Chunk> read_chunk(const asio::any_io_executor& blocking, const std::shared_ptr<OpenFile>& file,
                                  std::uint64_t offset, std::size_t length)
{
    auto task = read_chunk_task(file, offset, length);
    auto on_pool = asio::co_spawn(blocking, std::move(task), asio::use_awaitable);
    co_return co_await named_task(on_pool);
}

// Sends a UI file: the header with its length, then the bytes piece by piece.
// False when the connection cannot go on.
asio::awaitable<bool> write_file_reply(beast::tcp_stream& stream, const AgentReply& reply, unsigned version,
                                       bool keep_alive, const AgentContext& context)
{
    http::response<http::buffer_body> message;
    set_reply_fields(message, reply, version, keep_alive);
    message.set(http::field::last_modified, reply.file->last_modified);
    message.content_length(reply.file->size);
    message.body().data = nullptr;
    message.body().more = true;
    http::response_serializer<http::buffer_body> serializer(message);
    auto [header_error, header_bytes] = co_await http::async_write_header(stream, serializer, use_tuple);
    if (header_error) {
        co_return false;
    }
    std::uint64_t offset = 0;
    while (offset < reply.file->size) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(k_file_chunk, reply.file->size - offset));
        Chunk chunk = co_await read_chunk(context.blocking, reply.file, offset, length);
        if (chunk.failed) {
            co_return false;
        }
        offset += length;
        message.body().data = chunk.bytes.data();
        message.body().size = chunk.bytes.size();
        message.body().more = true;
        auto [error, written] = co_await http::async_write(stream, serializer, use_tuple);
        if (error && error != http::error::need_buffer) {
            co_return false;
        }
    }
    message.body().data = nullptr;
    message.body().size = 0;
    message.body().more = false;
    auto [error, written] = co_await http::async_write(stream, serializer, use_tuple);
    co_return !error;
}

// The answer to a HEAD request carries the header of the reply and no body.
enum class SendBody { Yes, No };

asio::awaitable<bool> write_reply(beast::tcp_stream& stream, const AgentReply& reply, unsigned version,
                                  bool keep_alive, SendBody send_body, const AgentContext& context)
{
    if (reply.file) {
        co_return co_await write_file_reply(stream, reply, version, keep_alive, context);
    }
    http::response<http::string_body> message;
    set_reply_fields(message, reply, version, keep_alive);
    if (!body_forbidden(reply.status)) {
        message.body() = reply.body;
        message.prepare_payload();
    }
    if (send_body == SendBody::No) {
        http::response_serializer<http::string_body> serializer(message);
        auto [error, written] = co_await http::async_write_header(stream, serializer, use_tuple);
        co_return !error;
    }
    auto [error, written] = co_await http::async_write(stream, message, use_tuple);
    co_return !error;
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const AgentContext> context)
{
    const auto executor = co_await asio::this_coro::executor;
    IdleTrim& trim = IdleTrim::of(executor);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        // The announced length is judged here, not by the parser, so that an
        // oversized request still gets its reply.
        parser.body_limit(boost::none);
        auto [head_error, head_bytes] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
        if (head_error) {
            // The client went away or spoke something other than HTTP/1.x.
            break;
        }
        const auto busy = trim.busy(executor);
        AgentRequest request = request_head(parser.get());
        const auto announced = parser.content_length();
        if (announced && *announced > k_max_request_body) {
            request.body_state = BodyState::TooLarge;
        }
        std::optional<AgentReply> reply = screen_request(request, *context);
        bool body_read = parser.is_done();
        if (!reply && !parser.is_done()) {
            parser.body_limit(k_max_request_body);
            if (expects_continue(request)) {
                http::response<http::empty_body> proceed(http::status::continue_, parser.get().version());
                auto [error, written] = co_await http::async_write(stream, proceed, use_tuple);
                if (error) {
                    break;
                }
            }
            auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
            if (body_error == http::error::body_limit) {
                request.body_state = BodyState::TooLarge;
            } else if (body_error) {
                request.body_state = BodyState::BrokenOff;
                request.body_error = body_error.message();
            } else {
                request.body = std::move(parser.get().body());
                body_read = true;
            }
        }
        if (!reply) {
            reply = co_await handle_request(request, *context);
        }
        const bool keep_alive = body_read && parser.get().keep_alive() && !reply->close_connection;
        const SendBody send_body = request.method == "HEAD" ? SendBody::No : SendBody::Yes;
        const bool written =
            co_await write_reply(stream, *reply, parser.get().version(), keep_alive, send_body, *context);
        if (!written || !keep_alive) {
            break;
        }
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<void> serve_http(AgentContext context, std::uint16_t port,
                                 std::function<void(std::uint16_t)> on_listening)
{
    const auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor = bind_listener(executor, port);
    context.port = acceptor.local_endpoint().port();
    const auto shared = std::make_shared<const AgentContext>(std::move(context));
    if (on_listening) {
        on_listening(shared->port);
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
        const int fd = socket.native_handle();
        ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(connection, serve_connection(std::move(socket), shared),
                       log_task_panic("agent connection"));
    }
}

}  // namespace vestral
