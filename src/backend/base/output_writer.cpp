#include "backend/base/output_writer.h"

#include "backend/base/action_log.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace vestral {
namespace {

using namespace std::chrono_literals;

// Console lines waiting for a standard output that is not read: about ten
// thousand lines; the pipe itself holds the first 64 KiB.
constexpr std::size_t k_console_backlog = 1 << 20;
// Echoes of log lines waiting for standard error; logs.txt has them anyway.
constexpr std::size_t k_echo_backlog = 1 << 20;
// Log lines waiting for a disk that has stopped answering. The log is small
// (a line per login or UI message), so only a disk that hangs for good fills it.
constexpr std::size_t k_log_backlog = 16 << 20;
// What a queued log line costs beside its text and its folder's name: the
// queue's record and the allocations behind it. Counted so that the backlog
// holds in memory whatever the length of the lines.
constexpr std::size_t k_log_item_cost = 160;
// How long an ending process waits for standard output and error to take
// what is queued, and as long again for the log file: a pipe nobody reads, or
// a disk that hangs, must not keep it alive.
constexpr auto k_flush_grace = 2s;

struct LogItem {
    std::string text;
    std::filesystem::path folder;
};

std::size_t log_cost(const LogItem& item)
{
    return item.text.size() + item.folder.native().size() + k_log_item_cost;
}

// One of the two standard streams, as the stream thread sees it: the bytes
// still to go out, in order.
struct Outlet {
    explicit Outlet(int descriptor) : fd(descriptor) {}

    int fd;
    std::string pending;
    // Lines dropped since the backlog was last full; said in one line once
    // there is room again.
    std::size_t dropped = 0;
    // Bytes ever queued, and bytes written or given up on; a flush waits for
    // the second to reach what the first was when it began.
    std::uint64_t queued = 0;
    std::uint64_t done = 0;
};

// Writes all of `text` to `fd` unless the file refuses; gives the bytes
// that got in. A write interrupted by a signal is made again.
std::size_t write_all(int fd, std::string_view text)
{
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t got = ::write(fd, text.data() + written, text.size() - written);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        written += static_cast<std::size_t>(got);
    }
    return written;
}

class OutputWriter {
public:
    OutputWriter() : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    void start()
    {
        std::thread([this] { run_streams(); }).detach();
        std::thread([this] { run_log(); }).detach();
    }

    void queue_console(std::string_view line)
    {
        std::lock_guard lock(m_mutex);
        const std::size_t size = line.size() + 1;
        if (m_out.pending.size() + size > k_console_backlog) {
            ++m_out.dropped;
            return;
        }
        if (m_out.dropped > 0) {
            push(m_out,
                 "⚠️ Стандартный вывод не читался: пропущено строк: " +
                     std::to_string(m_out.dropped) + "\n");
            m_out.dropped = 0;
        }
        push(m_out, std::string(line) + "\n");
        wake();
    }

    // The echo goes to standard error at once, whatever becomes of the file:
    // a disk that hangs or is full must not cost the user the line too.
    void queue_log(std::filesystem::path folder, std::string line)
    {
        std::lock_guard lock(m_mutex);
        echo(line);
        LogItem item{std::move(line), std::move(folder)};
        std::optional<LogItem> notice;
        if (m_log_dropped > 0) {
            if (auto text = stamped_log_line("log: " + std::to_string(m_log_dropped) +
                                             " lines were dropped while the log file did not keep up")) {
                notice = LogItem{std::move(*text), item.folder};
            }
        }
        const std::size_t cost = log_cost(item) + (notice ? log_cost(*notice) : 0);
        if (m_log_bytes + cost > k_log_backlog) {
            ++m_log_dropped;
            return;
        }
        if (notice) {
            enqueue_log(std::move(*notice));
            m_log_dropped = 0;
        }
        enqueue_log(std::move(item));
    }

    void flush()
    {
        const auto id = std::this_thread::get_id();
        if (id == m_stream_thread.load() || id == m_log_thread.load()) {
            return;
        }
        std::unique_lock lock(m_mutex);
        const std::uint64_t target = m_log_queued;
        const bool logged = m_done.wait_for(lock, k_flush_grace, [&] { return m_log_finished >= target; });
        if (!logged) {
            // The file has stopped taking lines: the last line that gets out
            // says how many of them it never got.
            const std::uint64_t left = target - m_log_finished + m_log_dropped + m_refused.load();
            push(m_err, "log: " + std::to_string(left) +
                            " lines were not written to logs.txt: the file did not take them before the end\n");
            wake();
        }
        const std::uint64_t out = m_out.queued;
        const std::uint64_t err = m_err.queued;
        m_done.wait_for(lock, k_flush_grace, [&] { return m_out.done >= out && m_err.done >= err; });
    }

private:
    void enqueue_log(LogItem item)
    {
        m_log_bytes += log_cost(item);
        ++m_log_queued;
        m_log_queue.push_back(std::move(item));
        m_log_ready.notify_one();
    }

    void push(Outlet& outlet, std::string text)
    {
        outlet.queued += text.size();
        outlet.pending += text;
    }

    void echo(const std::string& line)
    {
        if (m_err.pending.size() + line.size() > k_echo_backlog) {
            ++m_err.dropped;
            return;
        }
        if (m_err.dropped > 0) {
            push(m_err, "log echo: " + std::to_string(m_err.dropped) +
                            " lines were not shown while standard error was not read; logs.txt has them\n");
            m_err.dropped = 0;
        }
        push(m_err, line);
        wake();
    }

    void wake()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto ignored = ::write(m_wake, &one, sizeof one);
    }

    // The thread of the log file: it alone may wait on the disk.
    void run_log()
    {
        m_log_thread = std::this_thread::get_id();
        pthread_setname_np(pthread_self(), "log writer");
        for (;;) {
            LogItem item;
            {
                std::unique_lock lock(m_mutex);
                m_log_ready.wait(lock, [&] { return !m_log_queue.empty(); });
                item = std::move(m_log_queue.front());
                m_log_queue.pop_front();
            }
            write_to_file(item);
            std::lock_guard lock(m_mutex);
            m_log_bytes -= log_cost(item);
            ++m_log_finished;
            m_done.notify_all();
        }
    }

    // Appends the line to its file, after a line feed that ends a line cut
    // short before and one line that counts the lines the file refused since
    // the last one that got in. Log thread only.
    void write_to_file(const LogItem& item)
    {
        if (item.folder != m_file_folder) {
            // What was lost or cut concerns the file it happened to.
            m_file_folder = item.folder;
            m_refused = 0;
            m_cut = false;
        }
        std::error_code error;
        std::filesystem::create_directories(item.folder, error);
        const auto file = item.folder / "logs.txt";
        const int fd = error ? -1 : ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            ++m_refused;
            return;
        }
        const auto put = [&](std::string_view text) {
            const std::size_t got = write_all(fd, text);
            if (got > 0 && got < text.size()) {
                m_cut = text[got - 1] != '\n';
            }
            return got == text.size();
        };
        bool written = false;
        if (!m_cut || put("\n")) {
            m_cut = false;
            std::optional<std::string> notice;
            if (m_refused > 0) {
                notice = stamped_log_line("log: " + std::to_string(m_refused) +
                                          " lines were lost before this one: logs.txt did not take them");
            }
            if (!notice || put(*notice)) {
                m_refused = 0;
                written = put(item.text);
            }
        }
        ::close(fd);
        if (!written) {
            ++m_refused;
        }
    }

    // The thread of standard output and error: waits until bytes are queued
    // or a stream can take some, and gives it at most PIPE_BUF of them: a
    // pipe that polls writable has that much room, so the write cannot block.
    void run_streams()
    {
        m_stream_thread = std::this_thread::get_id();
        // A standard stream whose reader has gone then fails with EPIPE on this
        // thread instead of ending the process.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        pthread_setname_np(pthread_self(), "output writer");
        for (;;) {
            wait_and_write();
        }
    }

    void wait_and_write()
    {
        pollfd fds[3] = {{m_wake, POLLIN, 0}, {-1, POLLOUT, 0}, {-1, POLLOUT, 0}};
        Outlet* outlets[2] = {&m_out, &m_err};
        {
            std::lock_guard lock(m_mutex);
            for (int i = 0; i < 2; ++i) {
                if (!outlets[i]->pending.empty()) {
                    fds[i + 1].fd = outlets[i]->fd;
                }
            }
        }
        if (::poll(fds, 3, -1) < 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto ignored = ::read(m_wake, &count, sizeof count);
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i + 1].fd >= 0 && fds[i + 1].revents != 0) {
                write_some(*outlets[i], fds[i + 1].revents);
            }
        }
    }

    void write_some(Outlet& outlet, short events)
    {
        std::string chunk;
        {
            std::lock_guard lock(m_mutex);
            chunk = outlet.pending.substr(0, PIPE_BUF);
        }
        ssize_t written = 0;
        if ((events & POLLOUT) != 0) {
            written = ::write(outlet.fd, chunk.data(), chunk.size());
        }
        std::size_t finished = 0;
        if (written > 0) {
            finished = static_cast<std::size_t>(written);
        } else if ((events & (POLLERR | POLLHUP | POLLNVAL)) != 0 || (written < 0 && errno != EINTR && errno != EAGAIN)) {
            // Closed, or nobody will ever read it: what is queued for it is lost.
            std::lock_guard lock(m_mutex);
            finished = outlet.pending.size();
        }
        if (finished == 0) {
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            outlet.pending.erase(0, finished);
            outlet.done += finished;
        }
        m_done.notify_all();
    }

    const int m_wake;
    std::atomic<std::thread::id> m_stream_thread{};
    std::atomic<std::thread::id> m_log_thread{};
    std::mutex m_mutex;
    std::condition_variable m_done;
    std::condition_variable m_log_ready;
    Outlet m_out{STDOUT_FILENO};
    Outlet m_err{STDERR_FILENO};
    std::deque<LogItem> m_log_queue;
    // What the queued log lines cost in memory; bounded by k_log_backlog.
    std::size_t m_log_bytes = 0;
    // Log lines queued, and those written or given up on.
    std::uint64_t m_log_queued = 0;
    std::uint64_t m_log_finished = 0;
    // Log lines dropped for want of room in the backlog since the last count
    // of them was queued.
    std::size_t m_log_dropped = 0;
    // Lines the file of m_file_folder refused (it could not be opened, or a
    // write failed or fell short) since the last count of them got in, and
    // whether the last write into it ended inside a line (log thread only,
    // but the count is read by a flush).
    std::filesystem::path m_file_folder;
    std::atomic<std::size_t> m_refused{0};
    bool m_cut = false;
};

std::atomic<OutputWriter*> g_writer{nullptr};

void flush_at_exit()
{
    flush_output();
}

// A child made by fork() has no writer threads; it starts its own on its
// first line, leaving the parent's copy (its lock perhaps held) alone.
void forget_writer_in_child()
{
    g_writer.store(nullptr);
}

OutputWriter& writer()
{
    if (OutputWriter* existing = g_writer.load()) {
        return *existing;
    }
    // The writer lives until the process ends: threads still print while
    // static destructors run, and the process may end by _exit.
    auto* fresh = new OutputWriter();
    OutputWriter* expected = nullptr;
    if (!g_writer.compare_exchange_strong(expected, fresh)) {
        delete fresh;
        return *expected;
    }
    static const bool registered = [] {
        std::atexit(flush_at_exit);
        pthread_atfork(nullptr, nullptr, forget_writer_in_child);
        return true;
    }();
    (void)registered;
    fresh->start();
    return *fresh;
}

}  // namespace

void write_console_line(std::string_view line)
{
    writer().queue_console(line);
}

void write_log_line(std::filesystem::path folder, std::string line)
{
    writer().queue_log(std::move(folder), std::move(line));
}

void flush_output()
{
    if (OutputWriter* existing = g_writer.load()) {
        existing->flush();
    }
}

}  // namespace vestral
