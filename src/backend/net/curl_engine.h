#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vestral::net {

// A transfer handed to the engine. `finish` and `abandon` run on the engine
// thread, after the easy handle has left the multi handle.
class CurlTransfer {
public:
    CurlTransfer() : m_id(s_next_id.fetch_add(1, std::memory_order_relaxed)) {}
    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;
    virtual ~CurlTransfer() = default;

    std::uint64_t id() const { return m_id; }
    virtual CURL* easy() const = 0;
    virtual void finish(CURLcode code) = 0;
    virtual void abandon(std::string reason) = 0;

private:
    static inline std::atomic<std::uint64_t> s_next_id{1};
    std::uint64_t m_id;
};

// The one thread of the process that drives libcurl's multi interface, so
// that no worker thread of the runtime waits on the network. Transfers and
// clean-up jobs reach it through a queue and a wake-up of its poll.
class CurlEngine {
public:
    static CurlEngine& instance();

    void submit(std::unique_ptr<CurlTransfer> transfer);

    // Ends a transfer early; it completes as failed. Unknown ids (transfers
    // already done) are ignored.
    void cancel(std::uint64_t id);

    // Runs `job` on the engine thread (at once when called there), for
    // handles that must not go while a transfer might still touch them.
    void dispose(std::function<void()> job);

    ~CurlEngine();

private:
    CurlEngine();
    void run();
    void take_queued(std::unique_lock<std::mutex>& lock);

    std::mutex m_mutex;
    bool m_stop = false;
    std::vector<std::unique_ptr<CurlTransfer>> m_incoming;
    std::vector<std::uint64_t> m_cancelled;
    std::vector<std::function<void()>> m_jobs;

    // Owned by the engine thread.
    CURLM* m_multi = nullptr;
    std::unordered_map<std::uint64_t, std::unique_ptr<CurlTransfer>> m_active;
    std::thread m_thread;
};

}  // namespace vestral::net
