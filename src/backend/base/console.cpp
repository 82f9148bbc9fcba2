/*
 * Sends each console line to the test sink if one is set, else to the output writer's queue.
 */
#include "backend/base/console.h"

#include "backend/base/output_writer.h"

#include <mutex>
#include <string>

namespace vestral {
namespace {

std::mutex g_mutex;
std::function<void(std::string_view)> g_sink;

}  // namespace

void console_line(std::string_view line)
{
    // The lock stays held while the sink runs.
    std::lock_guard lock(g_mutex);
    if (g_sink) {
        g_sink(line);
        return;
    }
    write_console_line(line);
}

void set_console_sink(std::function<void(std::string_view)> sink)
{
    std::lock_guard lock(g_mutex);
    g_sink = std::move(sink);
}

}  // namespace vestral
