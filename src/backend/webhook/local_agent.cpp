#include "backend/webhook/local_agent.h"

#include "backend/base/console.h"
#include "backend/device_register/device_register.h"
#include "backend/device_register/lan_ip.h"
#include "backend/runtime/blocking.h"
#include "backend/runtime/named_task.h"
#include "backend/runtime/panic_hook.h"
#include "backend/runtime/runtime.h"
#include "backend/security_service/device_config.h"
#include "backend/security_service/secret_store.h"
#include "backend/security_service/store_job.h"
#include "backend/task_poll/pull_loop.h"
#include "backend/webhook/server.h"
#include "backend/webhook/ui_files.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <string>

// The UI folder of the source tree the program was built from, and the copy
// of it that the build stages (with JSZip) in the build folder.
#ifndef VESTRAL_SOURCE_UI_DIR
#define VESTRAL_SOURCE_UI_DIR "src/frontend"
#endif
#ifndef VESTRAL_STAGED_UI_DIR
#define VESTRAL_STAGED_UI_DIR VESTRAL_SOURCE_UI_DIR
#endif

namespace vestral {
namespace {

void print_banner(std::uint16_t port, const std::string& device_id)
{
    const std::string port_text = std::to_string(port);
    console_line("🚀 Vestral запущен на порту " + port_text);
    console_line("   device_id: " + device_id);
    console_line("   mode:      pull (опрос задач каждые 2 мин)");
    console_line("   webhook:   " + webhook_url(detect_lan_ip(), port) + " (legacy, не обязателен)");
    console_line("   UI:     " + agent_origin(port) + "/");
    console_line("   health: " + agent_origin(port) + "/health");
}

// Without a Secret Service (no session bus on a machine without a desktop,
// say) the agent still starts, but no key can be saved or read: say so once,
// at start, rather than leave the user to find it in a status. The probe runs
// on the store's lane and reads nothing, so it never asks to unlock.
boost::asio::awaitable<void> report_unreachable_store()
{
    auto probe = run_store([] { return secret_store()->reach(); });
    const StoreResult<void> reached = co_await named_task(probe);
    if (!reached) {
        console_line("⚠️ Хранилище ключей недоступно (" + reached.error().description +
                     "): ключи каналов не сохранятся и не прочитаются. Запустите агент в сеансе рабочего "
                     "стола или запустите службу Secret Service (например, gnome-keyring-daemon)");
    }
}

}  // namespace

std::vector<std::filesystem::path> ui_folder_candidates()
{
    return {"../src/frontend", "src/frontend", VESTRAL_STAGED_UI_DIR};
}

std::filesystem::path staged_ui_folder(const std::filesystem::path& folder)
{
    const std::filesystem::path staged = VESTRAL_STAGED_UI_DIR;
    std::error_code error;
    if (std::filesystem::equivalent(folder, VESTRAL_SOURCE_UI_DIR, error) &&
        std::filesystem::is_regular_file(staged / "index.html", error)) {
        return staged;
    }
    return folder;
}

boost::asio::awaitable<void> run_local_agent()
{
    auto agent = run_local_agent(LocalAgentOptions{});
    co_await named_task(agent);
}

boost::asio::awaitable<void> run_local_agent(LocalAgentOptions options)
{
    const auto executor = co_await boost::asio::this_coro::executor;

    // Nothing is accepted before the bind below, so the banner and the two
    // background tasks are out before the first connection. What a cut-short
    // rewrite of device.json left behind goes before the first load.
    auto identity = run_blocking([] {
        remove_stale_device_files();
        return get_or_create_device_id();
    });
    const std::string device_id = co_await named_task(identity);

    AgentContext context;
    context.state = options.state ? options.state : std::make_shared<AgentState>();
    if (options.ui_folder) {
        context.ui_folder = *options.ui_folder;
    } else {
        const auto candidates = ui_folder_candidates();
        context.ui_folder = staged_ui_folder(choose_ui_folder(candidates));
    }
    context.blocking = options.blocking ? options.blocking : blocking_executor();

    print_banner(options.port, device_id);

    if (options.background == BackgroundTasks::Start) {
        boost::asio::co_spawn(executor, report_unreachable_store(), log_task_panic("store probe"));
        boost::asio::co_spawn(executor, device_registration_task(options.port),
                              log_task_panic("device registration"));
        boost::asio::co_spawn(executor, pull_task_loop(context.state), log_task_panic("pull loop"));
    }

    const ConnectionLimits limits = options.limits ? *options.limits : default_connection_limits();
    auto serve = serve_http(std::move(context), options.port, std::move(options.on_listening), limits);
    co_await named_task(serve);
}

}  // namespace vestral
