/*
 * Keeps two settings for the whole process behind one mutex: the table of outside addresses and
 * the pull loop's timing. The table is built from the environment on the first call to
 * endpoints(), unless set_endpoints ran before it. The timing starts at the struct's defaults and
 * changes only through set_pull_timing.
 */
#include "backend/base/config.h"

#include <cstdlib>
#include <mutex>

#ifndef VESTRAL_DEFAULT_SERVICE_URL
#define VESTRAL_DEFAULT_SERVICE_URL "https://orbenna.com"
#endif

namespace vestral {
namespace {

std::mutex g_mutex;
bool g_loaded = false;
Endpoints g_endpoints;
PullTiming g_pull_timing;

// A variable that is set but empty counts as unset, so the built-in value stays.
void override_from(const char* name, std::string& value)
{
    if (const char* set = std::getenv(name); set != nullptr && *set != '\0') {
        value = set;
    }
}

}  // namespace

std::string agent_origin(std::uint16_t port)
{
    return "http://127.0.0.1:" + std::to_string(port);
}

Endpoints endpoints_from_environment()
{
    Endpoints table{
        .service_url = VESTRAL_DEFAULT_SERVICE_URL,
        .ip_lookup_url = "https://api.ipify.org",
        .telegram_api = "https://api.telegram.org",
        .max_api = "https://platform-api.max.ru",
        .vk_api = "https://api.vk.com",
        .dzen_api = "https://api.dzen.ru",
        .youtube_api = "https://www.googleapis.com",
        .threads_api = "https://graph.threads.net",
        .tilda_api = "https://api.tildacdn.info",
        .ca_file = "",
        .lan_probe = "8.8.8.8:80",
    };
    override_from("VESTRAL_SERVICE_URL", table.service_url);
    override_from("VESTRAL_IP_LOOKUP_URL", table.ip_lookup_url);
    override_from("VESTRAL_TELEGRAM_API", table.telegram_api);
    override_from("VESTRAL_MAX_API", table.max_api);
    override_from("VESTRAL_VK_API", table.vk_api);
    override_from("VESTRAL_DZEN_API", table.dzen_api);
    override_from("VESTRAL_YOUTUBE_API", table.youtube_api);
    override_from("VESTRAL_THREADS_API", table.threads_api);
    override_from("VESTRAL_TILDA_API", table.tilda_api);
    override_from("VESTRAL_CA_FILE", table.ca_file);
    override_from("VESTRAL_LAN_PROBE", table.lan_probe);
    return table;
}

Endpoints endpoints()
{
    std::lock_guard lock(g_mutex);
    // Once set_endpoints has run, this never reads the environment, so later VESTRAL_* changes go
    // unseen.
    if (!g_loaded) {
        g_endpoints = endpoints_from_environment();
        g_loaded = true;
    }
    // The caller gets a copy and holds no lock afterwards.
    return g_endpoints;
}

void set_endpoints(Endpoints table)
{
    std::lock_guard lock(g_mutex);
    g_endpoints = std::move(table);
    g_loaded = true;
}

PullTiming pull_timing()
{
    std::lock_guard lock(g_mutex);
    return g_pull_timing;
}

void set_pull_timing(PullTiming timing)
{
    std::lock_guard lock(g_mutex);
    g_pull_timing = timing;
}

}  // namespace vestral
