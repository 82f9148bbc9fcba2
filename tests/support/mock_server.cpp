/*
 * A loopback HTTP or HTTPS server for tests. Impl binds on construction and runs one io_context
 * thread. Its accept loop starts a coroutine per connection. Each request is parsed, recorded
 * under the mutex and passed to the handler. The returned MockReply chooses the outcome: a normal
 * reply, raw bytes then a close or reset, a delay, a close with no answer, or hanging forever.
 * Tests read the recorded requests and the open-connection count, and can block until a number of
 * requests have arrived.
 */
#include "support/mock_server.h"

#include "support/test_ca.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vestral::test_support {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Generous limits: the tests send large posts on purpose.
constexpr std::uint64_t k_body_limit = 64 * 1024 * 1024;
// Caps the total request header size at one mebibyte.
constexpr std::uint32_t k_header_limit = 1024 * 1024;

// Equal lengths, then each character pair compared after tolower.
bool same_name(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// The first recorded header whose name matches, case ignored; nullopt when none does.
std::optional<std::string> RecordedRequest::header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

struct MockServer::Impl {
    // Declared in this order so that the connections (owned by the
    // io_context's pending work) go before the TLS context they use.
    Mode mode;
    // Set up only in Https mode; plain mode leaves it untouched.
    ssl::context tls{ssl::context::tls_server};
    // The concurrency hint of 1 matches the single thread that runs it.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread thread;

    // Guards handler, requests, connections and open, which the io thread and test threads both
    // touch.
    mutable std::mutex mutex;
    mutable std::condition_variable recorded;
    std::function<MockReply(const RecordedRequest&)> handler;
    std::vector<RecordedRequest> requests;
    // connections counts every accepted connection; open counts only those still being served.
    std::size_t connections = 0;
    std::size_t open = 0;

    // Counts a connection as open for as long as its task holds it.
    class OpenConnection {
    public:
        // Lives in the serving coroutine's frame, so open drops when that coroutine finishes or
        // its frame is destroyed.
        explicit OpenConnection(Impl* owner) : m_owner(owner)
        {
            std::lock_guard lock(m_owner->mutex);
            ++m_owner->open;
        }
        ~OpenConnection()
        {
            std::lock_guard lock(m_owner->mutex);
            --m_owner->open;
        }
        OpenConnection(const OpenConnection&) = delete;
        OpenConnection& operator=(const OpenConnection&) = delete;

    private:
        Impl* m_owner;
    };

    explicit Impl(Mode chosen) : mode(chosen)
    {
        if (mode == Mode::Https) {
            // Leaves only TLS 1.2 and later.
            tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                            ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
            const TestCa& ca = test_ca();
            tls.use_certificate_chain(asio::buffer(ca.server_cert_pem()));
            tls.use_private_key(asio::buffer(ca.server_key_pem()), ssl::context::pem);
        }
        // Bound and listening before the constructor returns: a request sent
        // right after construction waits in the backlog until accepted.
        tcp::endpoint where(asio::ip::make_address("127.0.0.1"), 0);
        acceptor.open(where.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(where);
        acceptor.listen(asio::socket_base::max_listen_connections);
        // With port 0 bound, the chosen port is known only from the local endpoint.
        port = acceptor.local_endpoint().port();
        asio::co_spawn(io, accept_loop(), asio::detached);
        // run() keeps going while the accept loop waits, so it returns only after io.stop().
        thread = std::thread([this] { io.run(); });
    }

    ~Impl()
    {
        // Stops the loop before joining; otherwise join would wait forever on the pending accept.
        io.stop();
        thread.join();
    }

    asio::awaitable<void> accept_loop()
    {
        for (;;) {
            // as_tuple returns errors instead of throwing. operation_aborted ends the loop; any
            // other accept error is skipped and accepting continues.
            auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (error) {
                if (error == asio::error::operation_aborted) {
                    co_return;
                }
                continue;
            }
            // Without it, Nagle's algorithm and the client's delayed ACK hold
            // small writes (TLS tickets, replies) back by some 40 ms.
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            std::size_t index = 0;
            {
                std::lock_guard lock(mutex);
                // Indexes start at 1: the third accepted connection gets 3. Every request on it
                // carries that index, so tests can tell whether requests shared a connection.
                index = ++connections;
            }
            if (mode == Mode::Https) {
                asio::co_spawn(io, serve_tls(std::move(socket), index), asio::detached);
            } else {
                asio::co_spawn(io, serve_plain(std::move(socket), index), asio::detached);
            }
        }
    }

    asio::awaitable<void> serve_tls(tcp::socket socket, std::size_t index)
    {
        OpenConnection counted(this);
        ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls);
        // A failed handshake ends the connection without recording any request.
        auto [error] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        if (error) {
            co_return;
        }
        co_await serve(std::move(stream), index);
    }

    asio::awaitable<void> serve_plain(tcp::socket socket, std::size_t index)
    {
        OpenConnection counted(this);
        co_await serve(beast::tcp_stream(std::move(socket)), index);
    }

    // The request is recorded before the handler runs, so it counts even if the handler throws.
    // The handler is copied under the lock and called outside it, so it can call requests() or
    // clear() without deadlocking.
    MockReply answer(const RecordedRequest& request)
    {
        std::function<MockReply(const RecordedRequest&)> current;
        {
            std::lock_guard lock(mutex);
            requests.push_back(request);
            current = handler;
        }
        recorded.notify_all();
        if (!current) {
            // With no handler, the reply uses MockReply's defaults with no content type. A
            // throwing handler becomes a 500 whose body is the exception text.
            return MockReply{.content_type = ""};
        }
        try {
            return current(request);
        } catch (const std::exception& error) {
            return MockReply{.status = 500, .body = error.what(), .content_type = "text/plain"};
        }
    }

    template <class Stream>
    asio::awaitable<void> serve(Stream stream, std::size_t index)
    {
        beast::flat_buffer buffer;
        for (;;) {
            // A fresh parser for each request, since one parser reads one message; the buffer
            // outlives it and keeps pipelined bytes.
            http::request_parser<http::string_body> parser;
            parser.body_limit(k_body_limit);
            parser.header_limit(k_header_limit);
            auto [read_error, ignored] =
                co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            (void)ignored;
            // Any read error, including the client closing, ends this connection.
            if (read_error) {
                co_return;
            }
            const auto& message = parser.get();
            RecordedRequest request;
            request.method = std::string(message.method_string());
            request.target = std::string(message.target());
            for (const auto& field : message) {
                request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            }
            request.body = message.body();
            request.connection = index;

            MockReply reply = answer(request);
            // hang with raw bytes writes them and then stalls; hang without them stalls without
            // replying.
            if (reply.hang && !reply.raw.empty()) {
                // Headers and the start of a body, then nothing more: a body
                // that never ends.
                co_await asio::async_write(stream, asio::buffer(reply.raw), asio::as_tuple(asio::use_awaitable));
            }
            if (reply.hang) {
                // A timer at time_point::max never fires, so the wait ends only when the
                // io_context stops.
                asio::steady_timer forever(stream.get_executor(), asio::steady_timer::time_point::max());
                co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
                co_return;
            }
            // The delay comes before close_without_answer and raw, so both can be delayed.
            if (reply.delay.count() > 0) {
                asio::steady_timer pause(stream.get_executor(), reply.delay);
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            if (reply.close_without_answer) {
                // The client sees the connection close with no reply.
                beast::get_lowest_layer(stream).socket().close();
                co_return;
            }
            if (!reply.raw.empty()) {
                co_await asio::async_write(stream, asio::buffer(reply.raw), asio::as_tuple(asio::use_awaitable));
                auto& socket = beast::get_lowest_layer(stream).socket();
                // Linger on with a zero timeout makes close send a reset instead of a normal
                // shutdown.
                if (reply.reset) {
                    beast::error_code ignore;
                    socket.set_option(asio::socket_base::linger(true, 0), ignore);
                }
                socket.close();
                co_return;
            }

            // The integer status is cast directly, and the reply uses the request's HTTP version.
            http::response<http::string_body> response{static_cast<http::status>(reply.status), message.version()};
            if (!reply.content_type.empty()) {
                response.set(http::field::content_type, reply.content_type);
            }
            for (const auto& [name, value] : reply.headers) {
                response.insert(name, value);
            }
            response.body() = std::move(reply.body);
            // Follows the request: HTTP/1.1 stays open unless it asked to close, and HTTP/1.0
            // closes unless it asked for keep-alive.
            response.keep_alive(message.keep_alive());
            response.prepare_payload();
            auto [write_error, written] =
                co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
            (void)written;
            // On an error or non-kept-alive reply, only the sending half is shut; the socket
            // closes when the stream is destroyed on return.
            if (write_error || !response.keep_alive()) {
                beast::error_code ignore;
                beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignore);
                co_return;
            }
        }
    }
};

MockServer::MockServer(Mode mode) : m_impl(std::make_unique<Impl>(mode)) {}

MockServer::~MockServer() = default;

std::string MockServer::base_url() const
{
    return std::string(m_impl->mode == Mode::Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_impl->port);
}

std::uint16_t MockServer::port() const
{
    return m_impl->port;
}

void MockServer::set_handler(std::function<MockReply(const RecordedRequest&)> handler)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->handler = std::move(handler);
}

// A copy taken under the lock.
std::vector<RecordedRequest> MockServer::requests() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests;
}

// Only the recorded requests go; the handler and the connection counters stay.
void MockServer::clear()
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->requests.clear();
}

std::size_t MockServer::open_connections() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->open;
}

// Returns true at once if count is already reached. Otherwise it rechecks on each recorded request
// and returns false if the limit passes first. For example, count 2 with one request recorded
// waits for the next.
bool MockServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_impl->mutex);
    return m_impl->recorded.wait_for(lock, limit, [&] { return m_impl->requests.size() >= count; });
}

}  // namespace vestral::test_support
