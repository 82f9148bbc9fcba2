#include "backend/webhook/reply_writer.h"

#include "backend/runtime/blocking.h"
#include "backend/runtime/named_task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

namespace vestral {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// UI files are sent in pieces of this size, each read off the worker threads.
constexpr std::size_t k_file_chunk = 64 * 1024;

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
                                       bool keep_alive, std::chrono::milliseconds write_timeout,
                                       const asio::any_io_executor& blocking)
{
    http::response<http::buffer_body> message;
    set_reply_fields(message, reply, version, keep_alive);
    message.set(http::field::last_modified, reply.file->last_modified);
    message.content_length(reply.file->size);
    message.body().data = nullptr;
    message.body().more = true;
    http::response_serializer<http::buffer_body> serializer(message);
    stream.expires_after(write_timeout);
    auto [header_error, header_bytes] = co_await http::async_write_header(stream, serializer, use_tuple);
    if (header_error) {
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
        message.body().data = chunk->data();
        message.body().size = chunk->size();
        message.body().more = true;
        stream.expires_after(write_timeout);
        auto [error, written] = co_await http::async_write(stream, serializer, use_tuple);
        if (error && error != http::error::need_buffer) {
            co_return false;
        }
    }
    message.body().data = nullptr;
    message.body().size = 0;
    message.body().more = false;
    stream.expires_after(write_timeout);
    auto [error, written] = co_await http::async_write(stream, serializer, use_tuple);
    co_return !error;
}

}  // namespace

asio::awaitable<bool> write_reply(beast::tcp_stream& stream, const AgentReply& reply, unsigned version, bool keep_alive,
                                  std::chrono::milliseconds write_timeout, const asio::any_io_executor& blocking)
{
    if (reply.file) {
        co_return co_await write_file_reply(stream, reply, version, keep_alive, write_timeout, blocking);
    }
    stream.expires_after(write_timeout);
    http::response<http::string_body> message;
    set_reply_fields(message, reply, version, keep_alive);
    if (!body_forbidden(reply.status)) {
        message.body() = reply.body;
        message.prepare_payload();
    }
    auto [error, written] = co_await http::async_write(stream, message, use_tuple);
    co_return !error;
}

}  // namespace vestral
