#include "backend/net/http_client.h"

#include "backend/config.h"
#include "backend/net/curl_engine.h"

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
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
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

Result<std::string> read_whole_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail("cannot read the CA file " + path + ": " + std::strerror(errno));
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        return fail("cannot read the CA file " + path);
    }
    return content.str();
}

// Where the trust anchors come from. An extra CA file is trusted besides the
// system store: with a system certificate directory the file takes the place
// of the system bundle file (the directory holds the same certificates and is
// read by hash only as needed); without one, the system bundle and the file
// are joined into one blob.
struct TrustAnchors {
    std::string ca_file;  // in place of the system bundle, beside the directory
    std::string blob;     // the system bundle and the extra file together
    bool bundle_only = false;
};

// curl's built-in system bundle file and certificate directory.
struct SystemAnchors {
    std::string bundle;
    std::string dir;
};

const SystemAnchors& system_anchors()
{
    static const SystemAnchors anchors = [] {
        SystemAnchors found;
        if (CURL* probe = curl_easy_init(); probe != nullptr) {
            char* bundle = nullptr;
            char* dir = nullptr;
            if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle != nullptr) {
                found.bundle = bundle;
            }
            if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &dir) == CURLE_OK && dir != nullptr) {
                found.dir = dir;
            }
            curl_easy_cleanup(probe);
        }
        std::error_code ignored;
        if (!found.bundle.empty() && !std::filesystem::is_regular_file(found.bundle, ignored)) {
            found.bundle.clear();
        }
        if (!found.dir.empty() && !std::filesystem::is_directory(found.dir, ignored)) {
            found.dir.clear();
        }
        return found;
    }();
    return anchors;
}

Result<std::shared_ptr<const TrustAnchors>> trust_anchors(const std::string& ca_file)
{
    const SystemAnchors& system = system_anchors();
    auto anchors = std::make_shared<TrustAnchors>();
    if (ca_file.empty()) {
        // With the bundle alone curl keeps it parsed between connections,
        // which it does not while a directory is set too (a parse costs tens
        // of milliseconds).
        if (!system.bundle.empty()) {
            anchors->bundle_only = true;
            return std::shared_ptr<const TrustAnchors>(std::move(anchors));
        }
        return std::shared_ptr<const TrustAnchors>();
    }
    auto extra = read_whole_file(ca_file);
    if (!extra) {
        return fail(extra.error());
    }
    if (!system.dir.empty()) {
        anchors->ca_file = ca_file;
        return std::shared_ptr<const TrustAnchors>(std::move(anchors));
    }
    if (!system.bundle.empty()) {
        if (auto bundle = read_whole_file(system.bundle)) {
            anchors->blob = std::move(*bundle);
        }
    }
    if (!anchors->blob.empty() && anchors->blob.back() != '\n') {
        anchors->blob += '\n';
    }
    anchors->blob += *extra;
    return std::shared_ptr<const TrustAnchors>(std::move(anchors));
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

    Status prepare(std::chrono::milliseconds timeout)
    {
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
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
        curl_easy_setopt(easy, CURLOPT_SHARE, m_share->handle);
        if (m_anchors && m_anchors->bundle_only) {
            curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
        } else if (m_anchors && !m_anchors->blob.empty()) {
            curl_blob blob{const_cast<char*>(m_anchors->blob.data()), m_anchors->blob.size(), CURL_BLOB_NOCOPY};
            curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
        } else if (m_anchors) {
            curl_easy_setopt(easy, CURLOPT_CAINFO, m_anchors->ca_file.c_str());
        }
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_cb);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);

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
        for (const Header& header : m_request.headers) {
            if (header.name.size() == name.size() &&
                std::equal(name.begin(), name.end(), header.name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                })) {
                return true;
            }
        }
        return false;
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
            deliver(Response{.status = static_cast<unsigned>(status), .body = std::move(m_body)});
            return;
        }
        std::string text = m_error[0] != '\0' ? std::string(m_error.data()) : curl_easy_strerror(code);
        text = scrub_address(std::move(text), m_request.url);
        if (status > 0 && !tunnel_refused) {
            // The status line arrived but the body could not be read whole.
            deliver(Response{.status = static_cast<unsigned>(status), .body = {}, .body_error = std::move(text)});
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
    static std::size_t write_cb(char* data, std::size_t size, std::size_t count, void* user)
    {
        static_cast<HttpTransfer*>(user)->m_body.append(data, size * count);
        return size * count;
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

struct HttpClient::Impl {
    ClientOptions options;
    std::shared_ptr<ShareState> share;
    std::shared_ptr<const TrustAnchors> anchors;
};

Result<HttpClient> HttpClient::create(ClientOptions options)
{
    CurlEngine::instance();  // initialises libcurl once, before any handle
    auto share = make_share();
    if (!share) {
        return fail(share.error());
    }
    auto anchors = trust_anchors(endpoints().ca_file);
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
    if (Status ready = transfer->prepare(m_impl->options.timeout); !ready) {
        co_return fail(ready.error());
    }

    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Response>)>(
        [&transfer](auto handler) {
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
        },
        asio::use_awaitable);
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields)
{
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string out;
    auto encode = [&out](std::string_view text) {
        for (unsigned char c : text) {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                c == '.' || c == '_') {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += k_hex[c >> 4];
                out += k_hex[c & 0x0F];
            }
        }
    };
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            out += '&';
        }
        encode(fields[i].first);
        out += '=';
        encode(fields[i].second);
    }
    return out;
}

namespace {

std::string_view reason_phrase(unsigned status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
    }
}

}  // namespace

std::string status_with_reason(unsigned status)
{
    std::string_view reason = reason_phrase(status);
    return std::to_string(status) + " " + std::string(reason.empty() ? "<unknown status code>" : reason);
}

}  // namespace vestral::net
