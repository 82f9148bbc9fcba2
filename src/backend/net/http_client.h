#pragma once

#include "backend/base/result.h"
#include "backend/runtime/descriptor_budget.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vestral::net {

struct Header {
    std::string name;
    std::string value;
};

// "GET" sends no body; every other method sends `body` with its
// Content-Length (0 for an empty body). Headers go out as given; curl adds
// only Host, Accept: */* (unless given) and, for a body without one, a form
// Content-Type. A header holding a line break is refused.
//
// Only GET and HEAD go over a connection that an earlier request used; every
// other request has a connection of its own, closed after its answer. libcurl
// sends a request again by itself when a reused connection turns out closed
// before any answer, and a request with effects (a post published, a report
// filed) must never go twice without its caller knowing: on a connection of
// its own, a request that got no answer ends as a failure instead.
struct Request {
    std::string method = "POST";
    std::string url{};
    std::vector<Header> headers{};
    std::string body{};
};

struct Response {
    unsigned status = 0;
    std::string body{};  // a body that could not be read is the empty text
    // Why the body could not be read whole (the connection broke, the time
    // ran out or the body outgrew ClientOptions::max_body after the status
    // arrived); empty when it was read whole.
    std::string body_error{};
    // The header fields of the answer, in the order received (those of an
    // interim 1xx answer or of a proxy's tunnel are not among them).
    std::vector<Header> headers{};
    // Set with `body_error` when the body outgrew ClientOptions::max_body,
    // which ended the transfer; otherwise a body error means the answer broke
    // off (the connection broke or the time ran out).
    bool body_past_limit = false;

    // The value of the first header field of that name, compared without
    // regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// How far a request that got no answer went. One that never left (no
// connection could be made, the TLS handshake failed, the client refused it)
// cannot have done anything at the server; one that may have reached it (the
// time ran out or the connection was lost once the request was going out, or
// the answer broke off inside its header block) may have.
enum class Reach { NeverSent, MayHaveReachedServer };

// Why a request got no answer: the client's description, which never carries
// the request's address, as every error text of the project, and how far the
// request went. It is the text itself, so it joins other texts as one does.
class TransferError : public std::string {
public:
    TransferError(std::string text, Reach reach) : std::string(std::move(text)), m_reach(reach) {}

    Reach reach() const { return m_reach; }
    bool may_have_reached_server() const { return m_reach == Reach::MayHaveReachedServer; }

private:
    Reach m_reach;
};

// The answer (any status), or why none came.
using Answer = std::expected<Response, TransferError>;

// The failure of a request that never left, for callers that could not send
// it at all (no client could be made, say).
[[nodiscard]] inline std::unexpected<TransferError> never_sent(std::string text)
{
    return std::unexpected<TransferError>(TransferError(std::move(text), Reach::NeverSent));
}

// A time limit every publisher request passes on a slow platform but a hung
// one does not.
inline constexpr std::chrono::seconds k_publish_timeout{60};

// Platform, login and registration answers are small JSON objects or short
// texts, far below this; a body beyond it would only fill memory, so its
// transfer is ended there.
inline constexpr std::size_t k_max_answer_body = std::size_t{8} << 20;

// Why a client could not be made: the process's descriptors for outgoing
// connections are all in use (see DescriptorBudget).
inline constexpr const char* k_no_descriptors_left =
    "too many connections open at once: no file descriptors left for another one";

struct ClientOptions {
    // For each request as a whole, connection included; reaching it is a
    // failure before an answer.
    std::chrono::milliseconds timeout{k_publish_timeout};
    // The longest answer body read; a longer one ends the transfer, and the
    // answer comes with the empty body and a `body_error` naming the limit.
    std::size_t max_body = k_max_answer_body;
    // Where the client draws its descriptors while it has them, given back
    // once the client and its last transfer are gone; none: new outgoing
    // descriptors of the process's budget.
    SharedReservation reservation{};
};

// One HTTPS client: its own connection cache, dropped with it, so nothing is
// kept from one client to the next. Requests are awaited without holding a
// worker thread, and many may be open at once. TLS 1.2 or later, verified
// against the system store plus endpoints().ca_file (read by `create`);
// proxies come from the environment as curl reads them. Error texts describe
// the failure and never carry the URL. Cancelling the awaiting task (for
// example with a timer in an `||`) ends its request.
class HttpClient {
public:
    // Fails with k_no_descriptors_left when neither the reservation of the
    // options nor the process's descriptor budget has room for the client's
    // connections. A request on a connection of its own (any but GET and
    // HEAD) holds them while it runs and gives them back as its answer
    // arrives, its connection being closed by then; the connections GET and
    // HEAD leave open are counted until the client and its last transfer are
    // gone.
    static Result<HttpClient> create(ClientOptions options = {});

    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // Completes with the answer (any status) or the failure before an answer.
    // An answer whose body was cut short has the empty body and says why in
    // `body_error`; one whose header block never ended is no answer. A
    // request sent while its client holds no descriptors draws new ones and
    // fails with k_no_descriptors_left (NeverSent) when there are none.
    // The request is a named variable: `Request` is an aggregate, which must
    // not be made in the co_await expression (see backend/runtime/named_task.h), so a
    // temporary does not compile. It is copied when the awaited call starts.
    boost::asio::awaitable<Answer> send(const Request& request);
    boost::asio::awaitable<Answer> send(Request&&) = delete;

    struct Impl;

private:
    explicit HttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace vestral::net
