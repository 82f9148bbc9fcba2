#include "backend/net/http_client.h"

#include "backend/base/text.h"
#include "backend/config.h"
#include "backend/net/curl_engine.h"
#include "backend/net/trust_anchors.h"
#include "backend/runtime/descriptor_budget.h"
#include "backend/runtime/named_task.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace vestral::net {
namespace {

namespace asio = boost::asio;

// The connection cache (plus name and TLS session caches) of one client. Its
// curl handle is destroyed on the engine thread, after every transfer that
// used it is gone, because the cache may still hold open connections.
struct ShareState {
    CURLSH* handle = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    // The descriptors that the connections GET and HEAD leave open in the
    // cache may hold, given back once they are closed with the handle; none
    // while the client has sent no such request.
    DescriptorBudget::Ticket descriptors;

    ShareState() = default;
    ShareState(const ShareState&) = delete;
    ShareState& operator=(const ShareState&) = delete;
    ~ShareState()
    {
        if (handle != nullptr) {
            curl_share_cleanup(handle);
        }
    }
};

void lock_share_cb(CURL*, curl_lock_data data, curl_lock_access, void* user)
{
    static_cast<ShareState*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
}

void unlock_share_cb(CURL*, curl_lock_data data, void* user)
{
    static_cast<ShareState*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
}

Result<std::shared_ptr<ShareState>> make_share()
{
    auto state = std::make_unique<ShareState>();
    state->handle = curl_share_init();
    if (state->handle == nullptr) {
        return fail("cannot create the connection cache");
    }
    // Without its locks the cache would be shared unguarded, so every
    // setting must take.
    CURLSHcode code = curl_share_setopt(state->handle, CURLSHOPT_LOCKFUNC, lock_share_cb);
    if (code == CURLSHE_OK) {
        code = curl_share_setopt(state->handle, CURLSHOPT_UNLOCKFUNC, unlock_share_cb);
    }
    if (code == CURLSHE_OK) {
        code = curl_share_setopt(state->handle, CURLSHOPT_USERDATA, state.get());
    }
    for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
        if (code == CURLSHE_OK) {
            code = curl_share_setopt(state->handle, CURLSHOPT_SHARE, data);
        }
    }
    if (code != CURLSHE_OK) {
        return fail(std::string("cannot create the connection cache: ") + curl_share_strerror(code));
    }
    return std::shared_ptr<ShareState>(state.release(), [](ShareState* share) {
        CurlEngine::instance().dispose([share] { delete share; });
    });
}

// curl's texts name host and port but, as far as we know, never the address
// of the request; should one ever carry it, the address is cut out, because
// request addresses hold bot tokens.
std::string scrub_address(std::string text, const std::string& url)
{
    static constexpr std::string_view k_stand_in = "(address)";
    auto cut = [&text](std::string_view part) {
        if (part.size() < 2) {
            return;
        }
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
            text.replace(at, part.size(), k_stand_in);
            at += k_stand_in.size();
        }
    };
    cut(url);
    std::string_view rest(url);
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
        rest.remove_prefix(scheme + 3);
    }
    if (auto path = rest.find_first_of("/?#"); path != std::string_view::npos) {
        cut(rest.substr(path));
    }
    // Some of curl's texts end in a blank.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.pop_back();
    }
    return text;
}

// "8 MiB" for whole mebibytes, else the count of bytes.
std::string size_text(std::size_t bytes)
{
    constexpr std::size_t k_mebibyte = std::size_t{1} << 20;
    if (bytes >= k_mebibyte && bytes % k_mebibyte == 0) {
        return std::to_string(bytes / k_mebibyte) + " MiB";
    }
    return std::to_string(bytes) + " bytes";
}

// A line break in a header would let a value (a token, say) add headers of
// its own or end the header block.
Status check_header(const Header& header)
{
    auto breaks = [](const std::string& text) {
        return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
    };
    if (header.name.empty() || breaks(header.name) || header.name.find(':') != std::string::npos) {
        return fail("invalid request header name");
    }
    if (breaks(header.value)) {
        return fail("the value of the request header " + header.name + " holds a line break");
    }
    return {};
}

// Answer headers kept per transfer: far more than any platform sends, yet a
// peer that sends endless fields cannot fill memory with them.
constexpr std::size_t k_max_kept_header_bytes = 64 * 1024;

struct CurlDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::unexpected<TransferError> no_answer(std::string text, Reach reach)
{
    return std::unexpected<TransferError>(TransferError(std::move(text), reach));
}

// GET and HEAD only read, so libcurl may send them over a connection that
// the client kept from an earlier request (and again on a fresh one when that
// connection turns out closed). Every other request has effects.
bool reads_only(const Request& request)
{
    return request.method == "GET" || request.method == "HEAD";
}

// Sets a transfer's options in turn until curl refuses one. A transfer that
// lacks any of them (its address, its TLS checks, its time limit, its own
// connection) is not one to send, so a refusal ends its set-up.
class EasyOptions {
public:
    explicit EasyOptions(CURL* easy) : m_easy(easy) {}

    template <class Value>
    EasyOptions& set(CURLoption option, Value value)
    {
        if (m_code == CURLE_OK) {
            m_code = curl_easy_setopt(m_easy, option, value);
            if (m_code != CURLE_OK) {
                const curl_easyoption* named = curl_easy_option_by_id(option);
                m_refused = named != nullptr ? named->name : std::to_string(static_cast<int>(option));
            }
        }
        return *this;
    }

    // The outcome of settings made elsewhere, named by what they set.
    EasyOptions& take(CURLcode code, std::string_view what)
    {
        if (m_code == CURLE_OK && code != CURLE_OK) {
            m_code = code;
            m_refused = what;
        }
        return *this;
    }

    Status status() const
    {
        if (m_code == CURLE_OK) {
            return {};
        }
        return fail("cannot set up the transfer: curl refused its option " + m_refused + ": " +
                    curl_easy_strerror(m_code));
    }

private:
    CURL* m_easy;
    CURLcode m_code = CURLE_OK;
    std::string m_refused;
};

// One request in flight. It lives on the engine thread from submission on and
// hands its result to `complete`, which posts to the awaiting task.
class HttpTransfer final : public CurlTransfer {
public:
    HttpTransfer(Request request, std::shared_ptr<ShareState> share, std::shared_ptr<const TrustAnchors> anchors)
        : m_request(std::move(request)), m_share(std::move(share)), m_anchors(std::move(anchors))
    {
        m_error[0] = '\0';
    }

    Status prepare(const ClientOptions& options)
    {
        m_max_body = options.max_body;
        m_easy.reset(curl_easy_init());
        if (!m_easy) {
            return fail("cannot create a transfer");
        }
        CURL* easy = m_easy.get();
        EasyOptions set(easy);
        set.set(CURLOPT_PRIVATE, static_cast<CurlTransfer*>(this))
            .set(CURLOPT_ERRORBUFFER, m_error.data())
            .set(CURLOPT_NOSIGNAL, 1L)
            .set(CURLOPT_URL, m_request.url.c_str())
            .set(CURLOPT_PROTOCOLS_STR, "http,https")
            .set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1))
            .set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2))
            .set(CURLOPT_SSL_VERIFYPEER, 1L)
            .set(CURLOPT_SSL_VERIFYHOST, 2L)
            .set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()))
            .set(CURLOPT_SHARE, m_share->handle)
            .take(m_anchors->apply(easy), "CA certificates")
            .set(CURLOPT_WRITEFUNCTION, write_cb)
            .set(CURLOPT_WRITEDATA, this)
            .set(CURLOPT_HEADERFUNCTION, header_cb)
            .set(CURLOPT_HEADERDATA, this);

        if (m_request.method == "GET") {
            set.set(CURLOPT_HTTPGET, 1L);
        } else if (m_request.method == "HEAD") {
            set.set(CURLOPT_NOBODY, 1L);
        } else {
            // POSTFIELDS with an explicit size: an empty body still goes out
            // with Content-Length: 0, and a body may hold zero bytes.
            set.set(CURLOPT_POST, 1L)
                .set(CURLOPT_POSTFIELDS, m_request.body.data())
                .set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_request.body.size()));
            if (m_request.method != "POST") {
                set.set(CURLOPT_CUSTOMREQUEST, m_request.method.c_str());
            }
        }
        if (!reads_only(m_request)) {
            // libcurl repeats a request only on a connection it reused; on a
            // new one, closed after the answer, a request that got none fails.
            set.set(CURLOPT_FRESH_CONNECT, 1L).set(CURLOPT_FORBID_REUSE, 1L);
        }
        if (Status options_set = set.status(); !options_set) {
            return options_set;
        }

        curl_slist* list = nullptr;
        for (const Header& header : m_request.headers) {
            if (Status valid = check_header(header); !valid) {
                curl_slist_free_all(list);
                return valid;
            }
            std::string line = header.name + (header.value.empty() ? ";" : ": " + header.value);
            curl_slist* grown = curl_slist_append(list, line.c_str());
            if (grown == nullptr) {
                curl_slist_free_all(list);
                return fail("cannot build the request headers");
            }
            list = grown;
        }
        // curl would otherwise hold back larger bodies waiting for a 100
        // Continue that many servers never send.
        if (!has_header("Expect")) {
            curl_slist* grown = curl_slist_append(list, "Expect:");
            if (grown == nullptr) {
                curl_slist_free_all(list);
                return fail("cannot build the request headers");
            }
            list = grown;
        }
        m_headers.reset(list);
        return EasyOptions(easy).set(CURLOPT_HTTPHEADER, list).status();
    }

    // The descriptors of the transfer's own connection, given back once it
    // has ended, when that connection is closed.
    void hold(DescriptorBudget::Ticket descriptors) { m_descriptors = std::move(descriptors); }

    CURL* easy() const override { return m_easy.get(); }

    bool has_header(std::string_view name) const
    {
        return std::any_of(m_request.headers.begin(), m_request.headers.end(),
                           [name](const Header& header) { return text::equals_ascii_case_blind(header.name, name); });
    }

    void finish(CURLcode code) override
    {
        long status = 0;
        long tunnel_status = 0;
        curl_easy_getinfo(m_easy.get(), CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(m_easy.get(), CURLINFO_HTTP_CONNECTCODE, &tunnel_status);
        const Reach reach = how_far();
        release_handles();
        // A proxy's refusal of the tunnel is no answer of the server, and
        // neither is a header block that never ended: what came of it cannot
        // be told.
        const bool tunnel_refused = tunnel_status != 0 && (tunnel_status < 200 || tunnel_status > 299);
        const bool answered = status > 0 && !tunnel_refused && m_header_ended;
        if (code == CURLE_OK && answered) {
            deliver(Response{.status = static_cast<unsigned>(status),
                             .body = std::move(m_body),
                             .headers = std::move(m_answer_headers)});
            return;
        }
        std::string text;
        if (m_body_too_large) {
            text = "the answer body exceeds the limit of " + size_text(m_max_body);
        } else if (code == CURLE_OK) {
            text = "the answer ended inside its header block";
        } else {
            text = m_error[0] != '\0' ? std::string(m_error.data()) : curl_easy_strerror(code);
            text = scrub_address(std::move(text), m_request.url);
        }
        if (answered) {
            // The header block arrived whole but the body could not be read whole.
            deliver(Response{.status = static_cast<unsigned>(status),
                             .body = {},
                             .body_error = std::move(text),
                             .headers = std::move(m_answer_headers),
                             .body_past_limit = m_body_too_large});
        } else {
            deliver(no_answer(std::move(text), status > 0 ? Reach::MayHaveReachedServer : reach));
        }
    }

    void abandon(std::string reason) override
    {
        const Reach reach = how_far();
        release_handles();
        deliver(no_answer(std::move(reason), reach));
    }

    std::move_only_function<void(Answer)> complete;

private:
    // A request starts going out once its connection (and TLS) is set up,
    // which curl marks as the start of the transfer proper; until then, and
    // with nothing of it sent, it cannot have reached the server.
    Reach how_far() const
    {
        curl_off_t pretransfer_us = 0;
        long request_bytes = 0;
        curl_easy_getinfo(m_easy.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
        curl_easy_getinfo(m_easy.get(), CURLINFO_REQUEST_SIZE, &request_bytes);
        return pretransfer_us > 0 || request_bytes > 0 ? Reach::MayHaveReachedServer : Reach::NeverSent;
    }

    // Returning less than it was given makes curl end the transfer with a
    // write error, which `finish` words as the body limit.
    static std::size_t write_cb(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto* transfer = static_cast<HttpTransfer*>(user);
        const std::size_t bytes = size * count;
        if (bytes > transfer->m_max_body - transfer->m_body.size()) {
            transfer->m_body_too_large = true;
            return 0;
        }
        transfer->m_body.append(data, bytes);
        return bytes;
    }

    // curl hands over each whole header line of every answer it reads,
    // interim and tunnel answers included; a status line starts the fields
    // anew and the empty line ends them.
    static std::size_t header_cb(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto* transfer = static_cast<HttpTransfer*>(user);
        const std::size_t bytes = size * count;
        const std::string_view line(data, bytes);
        if (line.starts_with("HTTP/")) {
            transfer->m_answer_headers.clear();
            transfer->m_header_bytes = 0;
            transfer->m_header_ended = false;
            return bytes;
        }
        if (line == "\r\n" || line == "\n") {
            transfer->m_header_ended = true;
            return bytes;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' || line.front() == '\t' ||
            transfer->m_header_bytes + bytes > k_max_kept_header_bytes) {
            return bytes;
        }
        std::string_view value = line.substr(colon + 1);
        const auto first = value.find_first_not_of(" \t");
        const auto last = value.find_last_not_of(" \t\r\n");
        value = first == std::string_view::npos ? std::string_view{} : value.substr(first, last - first + 1);
        transfer->m_answer_headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
        transfer->m_header_bytes += bytes;
        return bytes;
    }

    // Called on the engine thread; the transfer is already out of the multi
    // handle, so its easy handle and then its share may go. A connection of
    // its own is closed by now, so its descriptors go back too, before the
    // awaiting task hears of the answer: its next request finds them free.
    void release_handles()
    {
        m_easy.reset();
        m_headers.reset();
        m_share.reset();
        m_descriptors = {};
    }

    void deliver(Answer result)
    {
        if (complete) {
            auto done = std::exchange(complete, nullptr);
            done(std::move(result));
        }
    }

    Request m_request;
    std::shared_ptr<ShareState> m_share;
    std::shared_ptr<const TrustAnchors> m_anchors;
    std::unique_ptr<CURL, CurlDeleter> m_easy;
    std::unique_ptr<curl_slist, SlistDeleter> m_headers;
    DescriptorBudget::Ticket m_descriptors;
    std::array<char, CURL_ERROR_SIZE> m_error{};
    std::string m_body;
    std::size_t m_max_body = k_max_answer_body;
    bool m_body_too_large = false;
    std::vector<Header> m_answer_headers;
    std::size_t m_header_bytes = 0;
    bool m_header_ended = false;
};

// An answer on its way to the awaiting task. The engine thread delivers it
// at most once; the awaiting context, when it is destroyed first, drops it.
struct PendingAnswer {
    std::mutex mutex;
    std::move_only_function<void(Answer)> post_to_task;  // empty once delivered or dropped
    std::uint64_t transfer_id = 0;

    void deliver(Answer result)
    {
        // Posting under the lock: the context cannot be torn down between
        // the check and the post.
        std::lock_guard lock(mutex);
        if (post_to_task) {
            auto post = std::exchange(post_to_task, nullptr);
            post(std::move(result));
        }
    }
};

// The answers that tasks of one execution context await. When the context
// is destroyed with requests still open, their tasks are dropped the way
// Asio drops its own pending operations, and the engine never posts to the
// dead context.
class PendingAnswers final : public asio::execution_context::service {
public:
    using key_type = PendingAnswers;
    static inline asio::execution_context::id id;

    explicit PendingAnswers(asio::execution_context& context) : asio::execution_context::service(context) {}

    void track(const std::shared_ptr<PendingAnswer>& answer)
    {
        std::lock_guard lock(m_mutex);
        m_answers.emplace(answer.get(), answer);
    }

    // Called by the answer's handler on the context. The engine thread may
    // still be inside `deliver`, touching this context (its work guard, the
    // scheduler's wake-up) after the post; waiting for the answer's lock
    // keeps the task from ending, and the program from destroying the
    // context, before the engine thread is done with it.
    void forget(PendingAnswer* answer)
    {
        std::shared_ptr<PendingAnswer> kept;
        {
            std::lock_guard lock(m_mutex);
            if (auto found = m_answers.find(answer); found != m_answers.end()) {
                kept = std::move(found->second);
                m_answers.erase(found);
            }
        }
        if (kept) {
            std::lock_guard wait(kept->mutex);
        }
    }

private:
    void shutdown() override
    {
        std::unordered_map<PendingAnswer*, std::shared_ptr<PendingAnswer>> answers;
        {
            std::lock_guard lock(m_mutex);
            answers.swap(m_answers);
        }
        for (auto& [key, answer] : answers) {
            std::move_only_function<void(Answer)> dropped;
            {
                std::lock_guard lock(answer->mutex);
                dropped = std::exchange(answer->post_to_task, nullptr);
            }
            CurlEngine::instance().cancel(answer->transfer_id);
            // Destroying the task may end clients and so take locks of its
            // own; no lock is held here.
            dropped = nullptr;
        }
    }

    std::mutex m_mutex;
    std::unordered_map<PendingAnswer*, std::shared_ptr<PendingAnswer>> m_answers;
};

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const
{
    for (const Header& field : headers) {
        if (text::equals_ascii_case_blind(field.name, name)) {
            return field.value;
        }
    }
    return std::nullopt;
}

struct HttpClient::Impl {
    ClientOptions options;
    std::shared_ptr<ShareState> share{};
    std::shared_ptr<const TrustAnchors> anchors{};
    // Descriptors the client holds and no request of it has taken yet.
    DescriptorBudget::Ticket spare{};

    // One request's descriptors: the spare ones while there are any, else
    // new ones from the reservation or the process's budget.
    std::optional<DescriptorBudget::Ticket> draw_descriptors()
    {
        if (!spare.empty()) {
            return std::exchange(spare, {});
        }
        return options.reservation ? options.reservation->draw(k_transfer_descriptors)
                                   : descriptor_budget().outgoing_ticket(k_transfer_descriptors);
    }
};

Result<HttpClient> HttpClient::create(ClientOptions options)
{
    CurlEngine::instance();  // initialises libcurl once, before any handle
    auto impl = std::make_unique<Impl>(Impl{.options = std::move(options)});
    auto descriptors = impl->draw_descriptors();
    if (!descriptors) {
        return fail(k_no_descriptors_left);
    }
    impl->spare = std::move(*descriptors);
    auto share = make_share();
    if (!share) {
        return fail(share.error());
    }
    impl->share = std::move(*share);
    auto anchors = TrustAnchors::load(endpoints().ca_file);
    if (!anchors) {
        return fail(anchors.error());
    }
    impl->anchors = std::move(*anchors);
    return HttpClient(std::move(impl));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

boost::asio::awaitable<Answer> HttpClient::send(const Request& request)
{
    if (!m_impl) {
        co_return never_sent("the HTTP client was moved away");
    }
    auto transfer = std::make_unique<HttpTransfer>(request, m_impl->share, m_impl->anchors);
    if (Status ready = transfer->prepare(m_impl->options); !ready) {
        co_return never_sent(ready.error());
    }
    // A request on a connection of its own holds its descriptors while it
    // runs; the connections that reads leave in the cache hold theirs until
    // the cache is closed. With none to be had, a request of a client whose
    // cache already counts some goes on those, which allow for a second
    // connection beside the kept one.
    ShareState& share = *m_impl->share;
    if (reads_only(request)) {
        if (share.descriptors.empty()) {
            auto descriptors = m_impl->draw_descriptors();
            if (!descriptors) {
                co_return never_sent(k_no_descriptors_left);
            }
            share.descriptors = std::move(*descriptors);
        }
    } else if (auto descriptors = m_impl->draw_descriptors()) {
        transfer->hold(std::move(*descriptors));
    } else if (share.descriptors.empty()) {
        co_return never_sent(k_no_descriptors_left);
    }

    auto initiation = [&transfer](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler);
        auto& registry = asio::use_service<PendingAnswers>(asio::query(executor, asio::execution::context));
        auto pending = std::make_shared<PendingAnswer>();
        pending->transfer_id = transfer->id();
        // The work guard keeps the awaiting context running until the
        // answer is posted back to it.
        pending->post_to_task = [handler = std::move(handler), work = asio::make_work_guard(executor),
                                 registry = &registry, key = pending.get()](Answer result) mutable {
            asio::post(work.get_executor(), [handler = std::move(handler), result = std::move(result), registry,
                                             key]() mutable {
                registry->forget(key);
                auto slot = asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected()) {
                    slot.clear();
                }
                std::move(handler)(std::move(result));
            });
        };
        registry.track(pending);
        transfer->complete = [pending](Answer result) { pending->deliver(std::move(result)); };
        // The slot is set before the engine can complete the transfer,
        // which clears it on the awaiting task's executor.
        if (slot.is_connected()) {
            slot.assign([id = transfer->id()](asio::cancellation_type) { CurlEngine::instance().cancel(id); });
        }
        CurlEngine::instance().submit(std::move(transfer));
    };
    auto answer = asio::async_initiate<const asio::use_awaitable_t<>&, void(Answer)>(std::move(initiation),
                                                                                     asio::use_awaitable);
    co_return co_await named_task(answer);
}

}  // namespace vestral::net
