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
#include "main/port_holder.h"
#include "main/served_files.h"
#include "main/window_guards.h"
#include "shell/builder.h"
#include "shell/url_opener.h"

#include <boost/asio/co_spawn.hpp>

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vestral {
namespace {

void append_log_forward(const std::string& message)
{
    append_log(message);
}

// Ends the process at once: the agent and its connections are not waited for,
// the lines queued for the console and the action log are.
[[noreturn]] void exit_now(int code)
{
    flush_output();
    std::fflush(nullptr);
    ::_exit(code);
}

// The agent's state is the program's, so that the window can see what is
// being published when the user closes it.
const SharedAgentState& agent_state()
{
    static const SharedAgentState state = std::make_shared<AgentState>();
    return state;
}

// Logs what escaped the agent as its panic and puts in the window's page
// what the user must know: an agent that cannot listen leaves the page
// without anything to talk to.
class AgentEndReporter {
public:
    explicit AgentEndReporter(shell::NoticeChannel notices) : m_notices(std::move(notices)) {}

    void operator()(std::exception_ptr failure) const
    {
        if (!failure) {
            return;
        }
        m_panic(failure);
        std::string error;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& escaped) {
            error = escaped.what();
        } catch (...) {
            error = "unknown error";
        }
        m_notices(agent_failure_notice(k_agent_port, port_use(k_agent_port), error));
    }

private:
    shell::NoticeChannel m_notices;
    TaskPanicReporter m_panic = log_task_panic("local agent");
};

std::expected<void, std::string> setup_hook(shell::App& app)
{
    append_log("shell setup: spawning local agent");
    LocalAgentOptions options;
    options.state = agent_state();
    boost::asio::co_spawn(async_runtime().executor(), run_local_agent(std::move(options)),
                          AgentEndReporter(app.notice_channel()));
    return {};
}

shell::CloseGuard close_guard()
{
    return shell::CloseGuard{
        .ask = [] { return close_question(agent_state()->in_flight()); },
        .closed_anyway =
            [] {
                // The lines are flushed when the process ends, as soon as
                // the window has gone.
                for (const std::string& line : closed_while_sending_lines(agent_state()->in_flight())) {
                    append_log(line);
                }
            },
    };
}

}  // namespace
}  // namespace vestral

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
        vestral::exit_now(101);
    }

    builder.invoke_handler(vestral::app_invoke_handler);
    builder.setup(vestral::setup_hook);
    builder.close_guard(vestral::close_guard());
    builder.website_data_dir(vestral::website_data_dir());
    builder.allow_automation(vestral::automation_requested());
    // A failure caught at one of the shell's callbacks ends that call only;
    // it is logged as a panic of the shell.
    builder.failure_reporter([](std::string_view where, std::string_view message) {
        vestral::report_panic("shell: " + std::string(where), message);
    });

    auto app = builder.build(std::move(*context));
    if (!app) {
        vestral::append_log_forward("FATAL shell run error: " + app.error());
        vestral::flush_output();
        std::fprintf(stderr, "Ошибка запуска Shell: %s\n", app.error().c_str());
        vestral::exit_now(1);
    }
    vestral::exit_now(app->run());
}
