#include "backend/webhook/reply_writer.h"

#include "backend/runtime/blocking.h"
#include "backend/runtime/named_task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace vestral {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// UI files are sent in pieces of this size, each read off the worker threads.
constexpr std::size_t k_file_chunk = 64 * 1024;

// A body is forbidden with these statuses; one passed on from elsewhere is dropped.
bool body_forbidden(unsigned status)
{
    return status < 200 || status == 204 || status == 304;
}

// "HTTP/1.1" for version 11.
void append_version(std::string& line, unsigned version)
{
    line.append("HTTP/")
        .append(1, static_cast<char>('0' + version / 10))
        .append(1, '.')
        .append(1, static_cast<char>('0' + version % 10));
}

void add_field(std::string& head, std::string_view name, std::string_view value)
{
    head.append(name).append(": ").append(value).append("\r\n");
}

// Writes `first` and then `second` whole: at once as far as the socket takes
// them, the rest (a client slow to read, a large body) within `write_timeout`.
// Most replies fit in the socket's buffer and go out in one call, without
// arming a timer.
asio::awaitable<bool> write_all(beast::tcp_stream& stream, std::string_view first_piece, std::string_view second_piece,
                                std::chrono::milliseconds write_timeout)
{
    constexpr std::size_t N = 2;
    std::array<asio::const_buffer, N> pieces{asio::buffer(first_piece), asio::buffer(second_piece)};
    std::size_t written = 0;
    // A socket left blocking would hold the worker: it writes only through
    // the event loop.
    if (stream.socket().non_blocking()) {
        boost::system::error_code error;
        written = stream.socket().write_some(pieces, error);
        if (error && error != asio::error::would_block && error != asio::error::try_again) {
            co_return false;
        }
    }
    std::size_t first = 0;
    while (first < N && written >= pieces[first].size()) {
        written -= pieces[first].size();
        ++first;
    }
    if (first == N) {
        co_return true;
    }
    pieces[first] += written;
    stream.expires_after(write_timeout);
    auto [late_error, late_written] = co_await asio::async_write(stream, std::span(pieces).subspan(first), use_tuple);
    co_return !late_error;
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
                                       bool keep_alive, std::chrono::milliseconds write_timeout,
                                       const asio::any_io_executor& blocking)
{
    const std::string head = reply_head(reply, version, keep_alive);
    if (!co_await write_all(stream, head, std::string_view{}, write_timeout)) {
        co_return false;
    }
    std::uint64_t offset = 0;
    while (offset < reply.file->size) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(k_file_chunk, reply.file->size - offset));
        std::optional<std::string> chunk = co_await read_chunk(blocking, reply.file, offset, length);
        if (!chunk) {
            co_return false;
        }
        offset += length;
        if (!co_await write_all(stream, *chunk, std::string_view{}, write_timeout)) {
            co_return false;
        }
    }
    co_return true;
}

}  // namespace

std::string reply_head(const AgentReply& reply, unsigned version, bool keep_alive)
{
    std::string head;
    head.reserve(256);
    append_version(head, version);
    head.append(1, ' ')
        .append(std::to_string(reply.status))
        .append(1, ' ')
        .append(beast::http::obsolete_reason(static_cast<beast::http::status>(reply.status)))
        .append("\r\n");
    if (!reply.content_type.empty()) {
        add_field(head, "Content-Type", reply.content_type);
    }
    for (const auto& [name, value] : reply.headers) {
        add_field(head, name, value);
    }
    // API answers carry keys and tokens: no browser may keep them in its
    // cache. The UI files may stay cached.
    if (!reply.file) {
        add_field(head, "Cache-Control", "no-store");
    }
    // HTTP/1.1 keeps a connection unless told otherwise, HTTP/1.0 only when told.
    if (version >= 11 && !keep_alive) {
        add_field(head, "Connection", "close");
    } else if (version < 11 && keep_alive) {
        add_field(head, "Connection", "keep-alive");
    }
    if (reply.file) {
        add_field(head, "Last-Modified", reply.file->last_modified);
        add_field(head, "Content-Length", std::to_string(reply.file->size));
    } else if (!body_forbidden(reply.status)) {
        add_field(head, "Content-Length", std::to_string(reply.body.size()));
    }
    head.append("\r\n");
    return head;
}

asio::awaitable<bool> write_continue(beast::tcp_stream& stream, unsigned version,
                                     std::chrono::milliseconds write_timeout)
{
    std::string line;
    append_version(line, version);
    line.append(" 100 Continue\r\n\r\n");
    co_return co_await write_all(stream, line, std::string_view{}, write_timeout);
}

asio::awaitable<bool> write_reply(beast::tcp_stream& stream, const AgentReply& reply, unsigned version, bool keep_alive,
                                  std::chrono::milliseconds write_timeout, const asio::any_io_executor& blocking)
{
    if (reply.file) {
        co_return co_await write_file_reply(stream, reply, version, keep_alive, write_timeout, blocking);
    }
    const std::string head = reply_head(reply, version, keep_alive);
    const std::string_view body = body_forbidden(reply.status) ? std::string_view{} : std::string_view(reply.body);
    co_return co_await write_all(stream, head, body, write_timeout);
}

}  // namespace vestral
