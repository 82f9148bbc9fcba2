// vestral: the desktop program. One window shows the web UI from the files
// built into the program; the local agent runs beside it in the same process.

#include "backend/base/action_log.h"
#include "backend/base/config.h"
#include "backend/base/output_writer.h"
#include "backend/runtime/descriptor_budget.h"
#include "backend/runtime/panic_hook.h"
#include "backend/webhook/local_agent.h"
#include "main/app_context.h"
#include "main/async_runtime.h"
#include "main/commands.h"
#include "main/config_thread.h"
#include "main/embedded_files.h"
#include "main/served_files.h"
#include "shell/builder.h"
#include "shell/url_opener.h"

#include <boost/asio/co_spawn.hpp>

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace {

void append_log_forward(const std::string& message)
{
    vestral::append_log(message);
}

// Ends the process at once: the agent and its connections are not waited for,
// the lines queued for the console and the action log are.
[[noreturn]] void exit_now(int code)
{
    vestral::flush_output();
    std::fflush(nullptr);
    ::_exit(code);
}

std::expected<void, std::string> setup_hook(shell::App&)
{
    vestral::append_log("shell setup: spawning local agent");
    boost::asio::co_spawn(vestral::async_runtime().executor(), vestral::run_local_agent(),
                          vestral::log_task_panic("local agent"));
    return {};
}

}  // namespace

int main()
{
    vestral::raise_file_limit();
    vestral::install_panic_hook();
    vestral::append_log("start: desktop mode (Shell + agent :9980)");

    shell::Builder builder;
    builder.plugin(shell::url_opener::init());

    std::optional<shell::Context> context;
    shell::AssetLookup files = vestral::served_ui_files(vestral::embedded_ui_files(), vestral::endpoints());
    if (!vestral::run_on_config_thread([&] { context = vestral::generate_app_context(std::move(files)); })) {
        // The panic's line is echoed to standard error before this one.
        vestral::flush_output();
        std::fputs("the generated Shell `Context` panicked during creation\n", stderr);
        exit_now(101);
    }

    builder.invoke_handler(vestral::app_invoke_handler);
    builder.setup(setup_hook);
    builder.website_data_dir(vestral::website_data_dir());
    builder.allow_automation(vestral::automation_requested());
    // A failure caught at one of the shell's callbacks ends that call only;
    // it is logged as a panic of the shell.
    builder.failure_reporter([](std::string_view where, std::string_view message) {
        vestral::report_panic("shell: " + std::string(where), message);
    });

    auto app = builder.build(std::move(*context));
    if (!app) {
        append_log_forward("FATAL shell run error: " + app.error());
        vestral::flush_output();
        std::fprintf(stderr, "Ошибка запуска Shell: %s\n", app.error().c_str());
        exit_now(1);
    }
    exit_now(app->run());
}
