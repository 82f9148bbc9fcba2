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
// How long an ending process waits for standard output and error to take
// what is queued: a pipe nobody reads must not keep it alive.
constexpr auto k_flush_grace = 2s;

struct Item {
    enum class Kind { console, log } kind;
    std::string text;
    std::filesystem::path folder;
};

// One of the two standard streams, as the writer thread sees it: the bytes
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

void append_to_file(const std::filesystem::path& file, std::string_view line)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return;
    }
    while (!line.empty()) {
        const ssize_t written = ::write(fd, line.data(), line.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        line.remove_prefix(static_cast<std::size_t>(written));
    }
    ::close(fd);
}

class OutputWriter {
public:
    OutputWriter() : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    void start()
    {
        std::thread([this] { run(); }).detach();
    }

    void queue_console(std::string_view line)
    {
        std::unique_lock lock(m_mutex);
        const std::size_t size = line.size() + 1;
        if (m_console_waiting + size > k_console_backlog) {
            ++m_console_dropped;
            return;
        }
        if (m_console_dropped > 0) {
            push_console(lock, "⚠️ Стандартный вывод не читался: пропущено строк: " + std::to_string(m_console_dropped));
            m_console_dropped = 0;
        }
        push_console(lock, std::string(line));
    }

    void queue_log(std::filesystem::path folder, std::string line)
    {
        std::unique_lock lock(m_mutex);
        if (m_log_waiting + line.size() > k_log_backlog) {
            ++m_log_dropped;
            return;
        }
        if (m_log_dropped > 0) {
            if (auto notice = stamped_log_line("log: " + std::to_string(m_log_dropped) +
                                               " lines were dropped while the log file did not keep up")) {
                push_log(lock, folder, std::move(*notice));
            }
            m_log_dropped = 0;
        }
        push_log(lock, std::move(folder), std::move(line));
    }

    void flush()
    {
        if (std::this_thread::get_id() == m_thread_id.load()) {
            return;
        }
        std::unique_lock lock(m_mutex);
        const std::uint64_t target = m_items_queued;
        m_done.wait(lock, [&] { return m_items_taken >= target; });
        const std::uint64_t out = m_out.queued;
        const std::uint64_t err = m_err.queued;
        m_done.wait_for(lock, k_flush_grace, [&] { return m_out.done >= out && m_err.done >= err; });
    }

private:
    void push_console(std::unique_lock<std::mutex>&, std::string line)
    {
        m_console_waiting += line.size() + 1;
        m_queue.push_back({Item::Kind::console, std::move(line), {}});
        wake();
    }

    void push_log(std::unique_lock<std::mutex>&, std::filesystem::path folder, std::string line)
    {
        m_log_waiting += line.size();
        m_queue.push_back({Item::Kind::log, std::move(line), std::move(folder)});
        wake();
    }

    void wake()
    {
        ++m_items_queued;
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto ignored = ::write(m_wake, &one, sizeof one);
    }

    void run()
    {
        m_thread_id = std::this_thread::get_id();
        // A standard stream whose reader has gone then fails with EPIPE on this
        // thread instead of ending the process.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        pthread_setname_np(pthread_self(), "output writer");

        for (;;) {
            std::deque<Item> batch;
            {
                std::lock_guard lock(m_mutex);
                batch.swap(m_queue);
            }
            for (Item& item : batch) {
                take(item);
                std::lock_guard lock(m_mutex);
                ++m_items_taken;
            }
            if (!batch.empty()) {
                m_done.notify_all();
            }
            wait_and_write();
        }
    }

    // Writes the log line to its file (this thread may wait on the disk here),
    // or moves the console line to standard output's bytes.
    void take(Item& item)
    {
        if (item.kind == Item::Kind::console) {
            item.text.push_back('\n');
            std::lock_guard lock(m_mutex);
            m_out.pending += item.text;
            m_out.queued += item.text.size();
            return;
        }
        std::error_code error;
        std::filesystem::create_directories(item.folder, error);
        if (!error) {
            append_to_file(item.folder / "logs.txt", item.text);
        }
        std::lock_guard lock(m_mutex);
        m_log_waiting -= item.text.size();
        if (error) {
            return;
        }
        if (m_err.pending.size() + item.text.size() > k_echo_backlog) {
            ++m_err.dropped;
            return;
        }
        if (m_err.dropped > 0) {
            const std::string notice = "log echo: " + std::to_string(m_err.dropped) +
                                       " lines were not shown while standard error was not read; logs.txt has them\n";
            m_err.pending += notice;
            m_err.queued += notice.size();
            m_err.dropped = 0;
        }
        m_err.pending += item.text;
        m_err.queued += item.text.size();
    }

    // Waits until a line is queued or a standard stream can take bytes, and
    // gives it at most PIPE_BUF of them: a pipe that polls writable has that
    // much room, so the write cannot block.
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
            if (&outlet == &m_out) {
                m_console_waiting -= finished;
            }
        }
        m_done.notify_all();
    }

    const int m_wake;
    std::atomic<std::thread::id> m_thread_id{};
    std::mutex m_mutex;
    std::condition_variable m_done;
    std::deque<Item> m_queue;
    std::uint64_t m_items_queued = 0;
    std::uint64_t m_items_taken = 0;
    // Console bytes queued and not yet written (or given up on), whether still
    // in m_queue or already in m_out.pending; bounded by k_console_backlog.
    std::size_t m_console_waiting = 0;
    std::size_t m_console_dropped = 0;
    // Log bytes queued but not yet in their file.
    std::size_t m_log_waiting = 0;
    std::size_t m_log_dropped = 0;
    Outlet m_out{STDOUT_FILENO};
    Outlet m_err{STDERR_FILENO};
};

std::atomic<OutputWriter*> g_writer{nullptr};

void flush_at_exit()
{
    flush_output();
}

// A child made by fork() has no writer thread; it starts one of its own on its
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
