#include "backend/net/curl_engine.h"

#include "backend/action_log.h"

#include <chrono>
#include <cstdlib>
#include <string>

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
// After a failed poll the engine cannot know when to look again; it waits
// this long rather than spin on a fault that stays.
constexpr auto k_failed_poll_pause = std::chrono::milliseconds(100);
// The longest pause the test setting below may add to each round.
constexpr long k_max_test_pause_ms = 1000;

// Tests that must show what a busy engine thread does to its callers slow
// each of its rounds by this many milliseconds; the variable is named for
// tests and unset everywhere else.
std::chrono::milliseconds test_pause_per_round()
{
    const char* value = std::getenv("VESTRAL_TEST_CURL_ENGINE_PAUSE_MS");
    if (value == nullptr || *value == '\0') {
        return std::chrono::milliseconds(0);
    }
    char* end = nullptr;
    const long pause = std::strtol(value, &end, 10);
    if (*end != '\0' || pause < 0 || pause > k_max_test_pause_ms) {
        return std::chrono::milliseconds(0);
    }
    return std::chrono::milliseconds(pause);
}

// A fault of the multi handle, said once in the action log while it lasts:
// transfers then end by their own time limits, and there is nothing else the
// engine could do about it.
class FaultNotice {
public:
    explicit FaultNotice(const char* call) : m_call(call) {}

    void note(CURLMcode code)
    {
        if (code == m_last) {
            return;
        }
        m_last = code;
        if (code != CURLM_OK) {
            append_log(std::string("curl engine: ") + m_call + " failed: " + curl_multi_strerror(code) +
                       "; outgoing requests may stall until their time limits");
        }
    }

private:
    const char* m_call;
    CURLMcode m_last = CURLM_OK;
};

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
    const auto test_pause = test_pause_per_round();
    FaultNotice perform_fault("curl_multi_perform");
    FaultNotice poll_fault("curl_multi_poll");
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        if (test_pause.count() > 0) {
            lock.unlock();
            std::this_thread::sleep_for(test_pause);
            lock.lock();
        }
        take_queued(lock);
        lock.unlock();

        int running = 0;
        perform_fault.note(curl_multi_perform(m_multi, &running));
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
        const CURLMcode polled = curl_multi_poll(m_multi, nullptr, 0, limit, nullptr);
        poll_fault.note(polled);
        if (polled != CURLM_OK) {
            std::this_thread::sleep_for(k_failed_poll_pause);
        }
        lock.lock();
    }
}

}  // namespace vestral::net
