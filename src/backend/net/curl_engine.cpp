#include "backend/net/curl_engine.h"

#include <chrono>

namespace vestral::net {
namespace {

// While transfers run, the poll wakes up at least this often: curl shortens
// the wait to its own next timer (a time-out, say), but advises coming back
// within a few seconds even when it has set none.
constexpr int k_busy_poll_limit_ms = 1000;
// With no transfer to drive, nothing but a submission (which wakes the poll
// at once) gives the engine work, so it sleeps until then; the limit only
// keeps the wait within what poll takes.
constexpr int k_idle_poll_limit_ms = 3'600'000;

}  // namespace

CurlEngine& CurlEngine::instance()
{
    static CurlEngine engine;
    return engine;
}

CurlEngine::CurlEngine()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    m_multi = curl_multi_init();
    m_thread = std::thread([this] { run(); });
}

CurlEngine::~CurlEngine()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    curl_multi_wakeup(m_multi);
    m_thread.join();
    // Transfers still open at process exit belong to tasks that will never
    // resume; their handles and awaiting tasks are left to the exit.
    if (m_active.empty() && m_incoming.empty()) {
        for (auto& job : m_jobs) {
            job();
        }
        curl_multi_cleanup(m_multi);
    } else {
        for (auto& [id, transfer] : m_active) {
            (void)transfer.release();
        }
        for (auto& transfer : m_incoming) {
            (void)transfer.release();
        }
    }
}

void CurlEngine::submit(std::unique_ptr<CurlTransfer> transfer)
{
    {
        std::lock_guard lock(m_mutex);
        m_incoming.push_back(std::move(transfer));
    }
    curl_multi_wakeup(m_multi);
}

void CurlEngine::cancel(std::uint64_t id)
{
    {
        std::lock_guard lock(m_mutex);
        m_cancelled.push_back(id);
    }
    curl_multi_wakeup(m_multi);
}

void CurlEngine::dispose(std::function<void()> job)
{
    if (std::this_thread::get_id() == m_thread.get_id()) {
        job();
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    curl_multi_wakeup(m_multi);
}

void CurlEngine::take_queued(std::unique_lock<std::mutex>& lock)
{
    auto incoming = std::move(m_incoming);
    auto cancelled = std::move(m_cancelled);
    auto jobs = std::move(m_jobs);
    m_incoming.clear();
    m_cancelled.clear();
    m_jobs.clear();
    lock.unlock();

    for (auto& transfer : incoming) {
        CURLMcode code = curl_multi_add_handle(m_multi, transfer->easy());
        if (code != CURLM_OK) {
            transfer->abandon(std::string("cannot start the transfer: ") + curl_multi_strerror(code));
            continue;
        }
        auto id = transfer->id();
        m_active.emplace(id, std::move(transfer));
    }
    for (auto id : cancelled) {
        auto found = m_active.find(id);
        if (found == m_active.end()) {
            continue;
        }
        auto transfer = std::move(found->second);
        m_active.erase(found);
        curl_multi_remove_handle(m_multi, transfer->easy());
        transfer->abandon("the request was cancelled");
    }
    for (auto& job : jobs) {
        job();
    }
    lock.lock();
}

void CurlEngine::run()
{
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        take_queued(lock);
        lock.unlock();

        int running = 0;
        curl_multi_perform(m_multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            CURL* easy = message->easy_handle;
            CURLcode result = message->data.result;
            CurlTransfer* raw = nullptr;
            curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
            curl_multi_remove_handle(m_multi, easy);
            if (raw == nullptr) {
                continue;
            }
            auto found = m_active.find(raw->id());
            if (found == m_active.end()) {
                continue;
            }
            auto transfer = std::move(found->second);
            m_active.erase(found);
            transfer->finish(result);
        }

        const int limit = m_active.empty() ? k_idle_poll_limit_ms : k_busy_poll_limit_ms;
        curl_multi_poll(m_multi, nullptr, 0, limit, nullptr);
        lock.lock();
    }
}

}  // namespace vestral::net
