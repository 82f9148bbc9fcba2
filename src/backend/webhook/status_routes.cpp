#include "backend/base/config.h"
#include "backend/device_register/lan_ip.h"
#include "backend/json/writer.h"
#include "backend/runtime/named_task.h"
#include "backend/security_service/channels.h"
#include "backend/security_service/device_config.h"
#include "backend/security_service/store_job.h"
#include "backend/webhook/routes.h"

namespace vestral {
namespace {

// Everything of the status but the last publication: the store, device.json
// and the LAN address, read on the store's lane.
AgentReply status_reply(const std::optional<LastPublish>& last, const std::optional<PullCycleState>& pull_cycle)
{
    // The first failure to read the store or its master key turns the whole
    // status into an error with its text, so that a locked keyring or a
    // damaged master key never reads as "nothing configured". Only a channel
    // without an entry, or whose own value does not open, is "missing".
    std::optional<std::string> store_error;

    json::Value platforms = json::Value::array();
    for (const char* platform : k_platforms) {
        const auto loaded = load_credentials(platform);
        const bool store_fault = !loaded && loaded.error().store_fault;
        if (store_fault && !store_error) {
            store_error = *loaded.error().store_fault;
        }
        const char* status = loaded ? "ok" : (store_fault ? "error" : "missing");
        platforms.push_back({{"configured", loaded.has_value()}, {"id", platform}, {"status", status}});
    }

    json::Value channels = json::Value::array();
    const auto listed = list_channels();
    if (listed) {
        for (const auto& key : *listed) {
            channels.push_back({{"configured", true}, {"id", key}});
        }
    } else if (!store_error) {
        store_error = listed.error();
    }

    const DeviceConfig device = load_device_config();
    const bool has_session = device.session_token && !device.session_token->empty();

    json::Value last_publish = nullptr;
    if (last) {
        last_publish = {{"at", last->at},
                        {"platforms", last->platforms},
                        {"publish_id", last->publish_id},
                        {"status", last->status},
                        {"title", last->title}};
    }

    const std::string local_ip = detect_lan_ip();
    const std::string webhook = webhook_url(local_ip, k_agent_port);

    // Before the loop's first cycle has ended nothing has failed yet.
    const PullCycleState cycle = pull_cycle.value_or(
        PullCycleState{.status = has_session ? "ok" : "no_session", .message = "", .at = ""});
    json::Value pull = {{"at", cycle.at}, {"message", cycle.message}, {"status", cycle.status}};

    json::Value reply = {
        {"agent", "active"},
        {"channels", std::move(channels)},
        {"device_id", device.device_id},
        {"has_session", has_session},
        {"last_publish", std::move(last_publish)},
        {"last_register_ok", device.last_register_ok},
        {"local_ip", local_ip},
        {"platform", k_device_platform},
        {"platforms", std::move(platforms)},
        {"port", k_agent_port},
        {"pull", std::move(pull)},
        {"status", store_error ? "error" : "ok"},
        {"webhook_url", webhook},
    };
    if (store_error) {
        reply["message"] = *store_error;
    }
    return json_reply(json::dump_compact(reply));
}

}  // namespace

AgentReply health_route()
{
    // It never changes: made once.
    static const std::string body = json::dump_compact(json::Value{{"status", "ok"}});
    return json_reply(body);
}

boost::asio::awaitable<AgentReply> status_route(SharedAgentState state)
{
    auto copy = state->last_publish();
    const std::optional<LastPublish> last = co_await named_task(copy);
    auto copy_pull = state->last_pull();
    const std::optional<PullCycleState> pull_cycle = co_await named_task(copy_pull);
    auto reply = run_store([last, pull_cycle] { return status_reply(last, pull_cycle); });
    co_return co_await named_task(reply);
}

}  // namespace vestral
