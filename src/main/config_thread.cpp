/*
 * Runs a callable on a newly created pthread with a fixed stack size and joins it before
 * returning. ConfigWork carries the callable's address and a done flag across the thread; the flag
 * is set only when the callable returns without throwing. Both live on the caller's stack, which
 * stays valid because the caller waits in pthread_join.
 */
#include "main/config_thread.h"

#include "backend/runtime/panic_hook.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

namespace vestral {
namespace {

// Linux keeps at most 15 bytes of a thread's name; the log uses the whole one.
constexpr std::size_t k_os_thread_name_bytes = 15;

struct ConfigWork {
    const std::function<void()>* work;
    bool done = false;
};

void* config_thread_main(void* data)
{
    auto* job = static_cast<ConfigWork*>(data);
    const std::string name(k_config_thread_name);
    // The name is cut to 15 bytes because Linux keeps at most 15 bytes of a thread name plus its
    // terminator.
    pthread_setname_np(pthread_self(), name.substr(0, k_os_thread_name_bytes).c_str());
    try {
        (*job->work)();
        job->done = true;
    } catch (...) {
        // The exception is caught on the thread itself, so done stays false and the caller sees
        // the failure as a return value.
        report_panic("thread `" + name + "`", std::current_exception());
    }
    return nullptr;
}

}  // namespace

bool run_on_config_thread(const std::function<void()>& work)
{
    ConfigWork job{.work = &work};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int error = pthread_attr_setstacksize(&attributes, k_config_thread_stack);
    pthread_t thread{};
    if (error == 0) {
        error = pthread_create(&thread, &attributes, config_thread_main, &job);
    }
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        // A stack-size failure and a create failure both end here, after the attributes have been
        // destroyed.
        throw std::runtime_error(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
    }
    pthread_join(thread, nullptr);
    return job.done;
}

}  // namespace vestral
