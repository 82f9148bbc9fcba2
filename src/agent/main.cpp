// vestral-agent: the local agent without a window, for machines without a
// desktop and for end-to-end tests. It runs until SIGINT or SIGTERM (then exits
// with 0), and exits with 1 when the agent's port cannot be bound.

#include "backend/base/config.h"
#include "backend/base/output_writer.h"
#include "backend/runtime/descriptor_budget.h"
#include "backend/runtime/panic_hook.h"
#include "backend/runtime/runtime.h"
#include "backend/security_service/secret_store.h"
#include "backend/webhook/local_agent.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include <unistd.h>

namespace {

// No override may stretch a delay beyond a day.
constexpr std::uint64_t k_max_delay_ms = 86'400'000;

// A delay in milliseconds from the environment: digits only, at most a day,
// else none (the built-in delay stays).
std::optional<std::chrono::milliseconds> delay_from_environment(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    std::uint64_t milliseconds = 0;
    for (const char* c = value; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return std::nullopt;
        }
        milliseconds = milliseconds * 10 + static_cast<std::uint64_t>(*c - '0');
        if (milliseconds > k_max_delay_ms) {
            return std::nullopt;
        }
    }
    return std::chrono::milliseconds(milliseconds);
}

// Tests and staging shorten the pull loop's delays and time limits.
void apply_pull_timing_overrides()
{
    vestral::PullTiming timing = vestral::pull_timing();
    if (auto first = delay_from_environment("VESTRAL_PULL_FIRST_DELAY_MS")) {
        timing.first_delay = *first;
    }
    if (auto interval = delay_from_environment("VESTRAL_PULL_INTERVAL_MS")) {
        timing.interval = *interval;
    }
    if (auto limit = delay_from_environment("VESTRAL_PULL_REQUEST_TIMEOUT_MS")) {
        timing.request_timeout = *limit;
    }
    if (auto limit = delay_from_environment("VESTRAL_PULL_ANSWER_LIMIT_MS")) {
        timing.answer_limit = *limit;
    }
    vestral::set_pull_timing(timing);
    // How long an unlock prompt the loop raised waits for nobody.
    if (auto limit = delay_from_environment("VESTRAL_UNLOCK_PROMPT_LIMIT_MS")) {
        vestral::set_background_unlock_limit(*limit);
    }
}

// Ends the process without running the static destructors: threads of the
// blocking pool and the store's lane are never joined (a store call may wait
// on an unlock prompt for good) and may still be inside work that reads
// statics such as the endpoint table, which exit() would destroy under them.
// The lines still queued for the console and the action log are written out
// first (a standard output nobody reads holds the end up only briefly).
[[noreturn]] void exit_now(int code)
{
    vestral::flush_output();
    std::fflush(nullptr);
    ::_exit(code);
}

}  // namespace

int main()
{
    vestral::raise_file_limit();
    vestral::install_panic_hook();
    apply_pull_timing_overrides();

    vestral::Runtime runtime;
    std::atomic<int> exit_code{0};

    boost::asio::signal_set signals(runtime.context(), SIGINT, SIGTERM);
    signals.async_wait([&runtime](const boost::system::error_code& error, int) {
        if (!error) {
            runtime.stop();
        }
    });

    boost::asio::co_spawn(runtime.executor(), vestral::run_local_agent(),
                          [&runtime, &exit_code, report = vestral::log_task_panic("local agent")](
                              std::exception_ptr failure) {
                              if (failure) {
                                  report(failure);
                                  exit_code = 1;
                                  runtime.stop();
                              }
                          });

    runtime.join();
    exit_now(exit_code.load());
}
