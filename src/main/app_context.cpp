#include "main/app_context.h"

#include "backend/config.h"
#include "backend/device_config.h"
#include "backend/panic_hook.h"

#include <nlohmann/json.hpp>

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <memory>
#include <utility>

namespace vestral {
namespace {

std::optional<std::string> env_text(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

// The end of a double-quoted literal that opens at `open`, or npos.
std::size_t literal_end(std::string_view script, std::size_t open)
{
    for (std::size_t i = open + 1; i < script.size(); ++i) {
        if (script[i] == '\\') {
            ++i;
        } else if (script[i] == '"') {
            return i;
        } else if (script[i] == '\n') {
            break;
        }
    }
    return std::string_view::npos;
}

}  // namespace

shell::Context generate_app_context(shell::AssetLookup assets)
{
    return shell::Context{
        .identity = {.product_name = "Vestral",
                     .identifier = "ru.tarvik.vestral",
                     .version = k_app_version,
                     .package_name = "vestral",
                     .author = "Tarvik",
                     .description = "Vestral — клиентский агент"},
        .windows = {{.label = "main", .title = "Vestral", .url = "index.html", .width = 960, .height = 720}},
        .app_manifest = {.name = "__app-acl__",
                         .permissions = {{.identifier = "allow-ob-login", .commands = {"ob_login"}},
                                         {.identifier = "allow-client-log", .commands = {"client_log"}}}},
        .capabilities = {{.identifier = "default",
                          .windows = {"main"},
                          .permissions = {"allow-ob-login", "allow-client-log", "core:default", "shell:default"},
                          .scope = shell::ContentScope::Local}},
        .assets = std::move(assets),
        .languages = {"ru"},
    };
}

std::string override_js_const(std::string_view script, std::string_view name, std::string_view value)
{
    const std::string head = "export const " + std::string(name) + " = ";
    std::size_t at = 0;
    while ((at = script.find(head, at)) != std::string_view::npos) {
        const bool line_start = at == 0 || script[at - 1] == '\n';
        const std::size_t open = at + head.size();
        if (line_start && open < script.size() && script[open] == '"') {
            const std::size_t close = literal_end(script, open);
            if (close != std::string_view::npos) {
                const std::string literal =
                    nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                return std::string(script.substr(0, open)) + literal + std::string(script.substr(close + 1));
            }
        }
        at = open;
    }
    return std::string(script);
}

ConfigOverrides ConfigOverrides::from_environment()
{
    return ConfigOverrides{.service_url = env_text("VESTRAL_SERVICE_URL"),
                           .ip_lookup_url = env_text("VESTRAL_IP_LOOKUP_URL")};
}

shell::AssetLookup with_config_overrides(shell::AssetLookup base, ConfigOverrides overrides)
{
    if (!overrides.service_url && !overrides.ip_lookup_url) {
        return base;
    }
    return [base = std::move(base), overrides = std::move(overrides)](std::string_view key) -> std::optional<std::string> {
        auto content = base(key);
        if (!content || key != "/config.js") {
            return content;
        }
        if (overrides.service_url) {
            *content = override_js_const(*content, "SITE_BASE", *overrides.service_url);
        }
        if (overrides.ip_lookup_url) {
            *content = override_js_const(*content, "IP_LOOKUP_URL", *overrides.ip_lookup_url);
        }
        return content;
    };
}

std::filesystem::path website_data_dir()
{
    std::filesystem::path data = data_dir();
    if (!data.has_filename()) {
        data = data.parent_path();
    }
    return data.parent_path() / (data.filename().string() + "-webview");
}

bool automation_requested()
{
    const char* value = std::getenv("VESTRAL_AUTOMATION");
    return value != nullptr && std::string_view(value) == "1";
}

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
    pthread_setname_np(pthread_self(), name.substr(0, k_os_thread_name_bytes).c_str());
    try {
        (*job->work)();
        job->done = true;
    } catch (...) {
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
        throw std::runtime_error(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
    }
    pthread_join(thread, nullptr);
    return job.done;
}

}  // namespace vestral
