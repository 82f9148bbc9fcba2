#include "backend/channels.h"
#include "backend/config.h"
#include "backend/device_config.h"
#include "backend/device_register/lan_ip.h"
#include "backend/json/writer.h"
#include "backend/webhook/routes.h"

namespace vestral {

AgentReply health_route()
{
    return json_reply(json::dump_compact(json::Value{{"status", "ok"}}));
}

boost::asio::awaitable<AgentReply> status_route(SharedAgentState state)
{
    auto copy = state->last_publish();
    const std::optional<LastPublish> last = co_await std::move(copy);

    json::Value platforms = json::Value::array();
    for (const char* platform : k_platforms) {
        const bool configured = load_credentials(platform).has_value();
        platforms.push_back({{"configured", configured}, {"id", platform}, {"status", configured ? "ok" : "missing"}});
    }

    json::Value channels = json::Value::array();
    for (const auto& key : list_channels()) {
        channels.push_back({{"configured", true}, {"id", key}});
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

    const std::string webhook = webhook_url(detect_lan_ip(), k_agent_port);
    const std::string local_ip = detect_lan_ip();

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
        {"status", "ok"},
        {"webhook_url", webhook},
    };
    co_return json_reply(json::dump_compact(reply));
}

}  // namespace vestral
