#pragma once

#include <cstddef>
#include <functional>

namespace vestral {

// Runs `work` on the thread named "generated shell context creation" with an
// 8 MiB stack and waits for it to end. False when `work` failed; that failure
// has been logged as a PANIC line. Throws std::runtime_error("unable to create
// thread with 8MiB stack: ...") when the thread cannot be started.
bool run_on_config_thread(const std::function<void()>& work);

inline constexpr const char* k_config_thread_name = "generated shell context creation";
inline constexpr std::size_t k_config_thread_stack = 8 * 1024 * 1024;

}  // namespace vestral
