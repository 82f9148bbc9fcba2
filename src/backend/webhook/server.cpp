#include "backend/webhook/server.h"

#include "backend/base/console.h"
#include "backend/runtime/descriptor_budget.h"
#include "backend/runtime/panic_hook.h"
#include "backend/runtime/runtime.h"
#include "backend/webhook/connection_table.h"
#include "backend/webhook/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace vestral {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Enough pending connections for a burst of page loads from the window.
constexpr int k_listen_backlog = 128;

// Accepting pauses this long after a failure that retrying at once would
// repeat, such as running out of file descriptors.
constexpr std::chrono::seconds k_accept_pause{1};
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
