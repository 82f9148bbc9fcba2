#include "backend/net/http_client.h"

#include "backend/base/config.h"
#include "backend/base/text.h"
#include "backend/net/curl_engine.h"
#include "backend/net/trust_anchors.h"
#include "backend/runtime/descriptor_budget.h"
#include "backend/runtime/named_task.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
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
    // The descriptors its connections may hold, given back once they are
    // closed with the handle.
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

Result<std::shared_ptr<ShareState>> make_share(DescriptorBudget::Ticket descriptors)
{
    auto state = std::make_unique<ShareState>();
    state->descriptors = std::move(descriptors);
    state->handle = curl_share_init();
    if (state->handle == nullptr) {
        return fail("cannot create the connection cache");
    }
    curl_share_setopt(state->handle, CURLSHOPT_LOCKFUNC, lock_share_cb);
    curl_share_setopt(state->handle, CURLSHOPT_UNLOCKFUNC, unlock_share_cb);
    curl_share_setopt(state->handle, CURLSHOPT_USERDATA, state.get());
    for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
        if (CURLSHcode code = curl_share_setopt(state->handle, CURLSHOPT_SHARE, data); code != CURLSHE_OK) {
            return fail(std::string("cannot create the connection cache: ") + curl_share_strerror(code));
        }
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
        curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<CurlTransfer*>(this));
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, m_error.data());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_URL, m_request.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
        curl_easy_setopt(easy, CURLOPT_SHARE, m_share->handle);
        m_anchors->apply(easy);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_cb);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, header_cb);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);

        if (m_request.method == "GET") {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (m_request.method == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else {
            // POSTFIELDS with an explicit size: an empty body still goes out
            // with Content-Length: 0, and a body may hold zero bytes.
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, m_request.body.data());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_request.body.size()));
            if (m_request.method != "POST") {
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m_request.method.c_str());
            }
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
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
        return {};
    }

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
        release_handles();
        // A proxy's refusal of the tunnel is no answer of the server.
        bool tunnel_refused = tunnel_status != 0 && (tunnel_status < 200 || tunnel_status > 299);
        if (code == CURLE_OK) {
            deliver(Response{.status = static_cast<unsigned>(status),
                             .body = std::move(m_body),
                             .headers = std::move(m_answer_headers)});
            return;
        }
        std::string text;
        if (m_body_too_large) {
            text = "the answer body exceeds the limit of " + size_text(m_max_body);
        } else {
            text = m_error[0] != '\0' ? std::string(m_error.data()) : curl_easy_strerror(code);
            text = scrub_address(std::move(text), m_request.url);
        }
        if (status > 0 && !tunnel_refused) {
            // The status line arrived but the body could not be read whole.
            deliver(Response{.status = static_cast<unsigned>(status),
                             .body = {},
                             .body_error = std::move(text),
                             .headers = std::move(m_answer_headers)});
        } else {
            deliver(fail(std::move(text)));
        }
    }

    void abandon(std::string reason) override
    {
        release_handles();
        deliver(fail(std::move(reason)));
    }

    std::move_only_function<void(Result<Response>)> complete;

private:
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

    // curl hands over each header line of every answer it reads, interim and
    // tunnel answers included; a status line starts the fields anew.
    static std::size_t header_cb(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto* transfer = static_cast<HttpTransfer*>(user);
        const std::size_t bytes = size * count;
        const std::string_view line(data, bytes);
        if (line.starts_with("HTTP/")) {
            transfer->m_answer_headers.clear();
            transfer->m_header_bytes = 0;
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
    // handle, so its easy handle and then its share may go.
    void release_handles()
    {
        m_easy.reset();
        m_headers.reset();
        m_share.reset();
    }

    void deliver(Result<Response> result)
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
    std::array<char, CURL_ERROR_SIZE> m_error{};
    std::string m_body;
    std::size_t m_max_body = k_max_answer_body;
    bool m_body_too_large = false;
    std::vector<Header> m_answer_headers;
    std::size_t m_header_bytes = 0;
};

// An answer on its way to the awaiting task. The engine thread delivers it
// at most once; the awaiting context, when it is destroyed first, drops it.
struct PendingAnswer {
    std::mutex mutex;
    std::move_only_function<void(Result<Response>)> post_to_task;  // empty once delivered or dropped
    std::uint64_t transfer_id = 0;

    void deliver(Result<Response> result)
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
            std::move_only_function<void(Result<Response>)> dropped;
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
    std::shared_ptr<ShareState> share;
    std::shared_ptr<const TrustAnchors> anchors;
};

Result<HttpClient> HttpClient::create(ClientOptions options)
{
    CurlEngine::instance();  // initialises libcurl once, before any handle
    auto descriptors = options.reservation ? options.reservation->draw(k_transfer_descriptors)
                                           : descriptor_budget().outgoing_ticket(k_transfer_descriptors);
    if (!descriptors) {
        return fail(k_no_descriptors_left);
    }
    auto share = make_share(std::move(*descriptors));
    if (!share) {
        return fail(share.error());
    }
    auto anchors = TrustAnchors::load(endpoints().ca_file);
    if (!anchors) {
        return fail(anchors.error());
    }
    auto impl = std::make_unique<Impl>(Impl{options, std::move(*share), std::move(*anchors)});
    return HttpClient(std::move(impl));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

boost::asio::awaitable<Result<Response>> HttpClient::send(const Request& request)
{
    if (!m_impl) {
        co_return fail("the HTTP client was moved away");
    }
    auto transfer = std::make_unique<HttpTransfer>(request, m_impl->share, m_impl->anchors);
    if (Status ready = transfer->prepare(m_impl->options); !ready) {
        co_return fail(ready.error());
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
                                 registry = &registry,
                                 key = pending.get()](Result<Response> result) mutable {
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
        transfer->complete = [pending](Result<Response> result) { pending->deliver(std::move(result)); };
        // The slot is set before the engine can complete the transfer,
        // which clears it on the awaiting task's executor.
        if (slot.is_connected()) {
            slot.assign([id = transfer->id()](asio::cancellation_type) { CurlEngine::instance().cancel(id); });
        }
        CurlEngine::instance().submit(std::move(transfer));
    };
    auto answer = asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Response>)>(std::move(initiation),
                                                                                               asio::use_awaitable);
    co_return co_await named_task(answer);
}

}  // namespace vestral::net
