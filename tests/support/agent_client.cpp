/*
 * A test client for HTTP over loopback TCP, built on Boost.Beast. http_request builds one request,
 * turns it into a single string, opens its own HttpConnection, sends the bytes and reads one
 * reply. HttpConnection can also be driven directly: it sends raw bytes, half-closes, and detects
 * a server close. Each connection owns its io_context and keeps one read buffer across replies.
 * Replies become HttpReply, whose header lookup ignores case.
 */
#include "support/agent_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>

#include <stdexcept>

namespace vestral::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Lengths must match first, then each byte is compared after tolower, so "Content-Type" and
// "content-type" match but "Content-Typ" does not.
bool same_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Headers are scanned in the order they were received, so a repeated header yields its first
// value; nullopt when none matches.
std::optional<std::string> HttpReply::header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

struct HttpConnection::Impl {
    asio::io_context io;
    tcp::socket socket{io};
    // Kept across read_reply calls, so bytes read past the end of one reply are parsed as the
    // start of the next.
    beast::flat_buffer buffer;
};

HttpConnection::HttpConnection(std::uint16_t port) : m_impl(std::make_unique<Impl>())
{
    // Uses the throwing connect, so a closed port throws boost::system::system_error from the
    // constructor.
    m_impl->socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
}

HttpConnection::~HttpConnection() = default;

void HttpConnection::send(std::string_view bytes)
{
    // asio::write loops until every byte is written, or throws.
    asio::write(m_impl->socket, asio::buffer(bytes.data(), bytes.size()));
}

void HttpConnection::shutdown_send()
{
    // Only the sending half closes; the socket can still read the server's reply.
    m_impl->socket.shutdown(tcp::socket::shutdown_send);
}

HttpReply HttpConnection::read_reply(bool head_request)
{
    http::response_parser<http::string_body> parser;
    // Removes the parser's body limit, so large bodies are read whole rather than failing the
    // read.
    parser.body_limit(boost::none);
    // A HEAD reply may carry Content-Length with no body; skip tells the parser not to wait for
    // those bytes.
    parser.skip(head_request);
    // Throws if the connection ends or fails before a full reply has been parsed.
    http::read(m_impl->socket, m_impl->buffer, parser);
    const auto& message = parser.get();
    HttpReply reply;
    reply.status = message.result_int();
    for (const auto& field : message) {
        reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    reply.body = message.body();
    return reply;
}

// A poll timeout (0) or error (-1) gives false. Once readable, a one-byte read that returns 0 with
// an error such as end of file means the server closed. If data arrives instead, the result is
// false and that byte is consumed.
bool HttpConnection::closed_by_server(std::chrono::milliseconds limit)
{
    pollfd watched{.fd = m_impl->socket.native_handle(), .events = POLLIN, .revents = 0};
    if (::poll(&watched, 1, static_cast<int>(limit.count())) <= 0) {
        return false;
    }
    char byte = 0;
    boost::system::error_code error;
    const auto got = m_impl->socket.read_some(asio::buffer(&byte, 1), error);
    return got == 0 && error;
}

HttpReply http_request(std::uint16_t port, std::string method, std::string target, Headers headers,
                       std::string body, AddHost add_host)
{
    http::request<http::string_body> request;
    // 11 means HTTP/1.1.
    request.version(11);
    request.method_string(method);
    request.target(target);
    if (add_host == AddHost::Yes) {
        // AddHost::No lets a test send a request with no Host header at all.
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    }
    for (const auto& [name, value] : headers) {
        // insert, not set, so repeated names go out as given.
        request.insert(name, value);
    }
    request.body() = std::move(body);
    // prepare_payload adds Content-Length, so a POST with an empty body still sends
    // Content-Length: 0, while a GET without a body gets no length header.
    if (!request.body().empty() || method == "POST") {
        request.prepare_payload();
    }
    HttpConnection connection(port);
    std::string bytes;
    {
        http::request_serializer<http::string_body> serializer(request);
        // Serialise into a string so that send() writes it in one piece.
        boost::system::error_code error;
        // Each next() hands over the header and then the body buffers; consume advances the
        // serializer, and the loop ends when it is done or reports an error.
        do {
            serializer.next(error, [&](boost::system::error_code&, const auto& buffers) {
                for (const auto& piece : beast::buffers_range_ref(buffers)) {
                    bytes.append(static_cast<const char*>(piece.data()), piece.size());
                }
                serializer.consume(beast::buffer_bytes(buffers));
            });
        } while (!error && !serializer.is_done());
    }
    connection.send(bytes);
    // The connection closes when it goes out of scope after this one reply.
    return connection.read_reply(method == "HEAD");
}

}  // namespace vestral::test_support
