#include "backend/device_register/device_register.h"

#include "backend/base/config.h"
#include "backend/base/console.h"
#include "backend/device_register/lan_ip.h"
#include "backend/net/body_quote.h"
#include "backend/net/http_client.h"
#include "backend/net/status_reason.h"
#include "backend/ob_auth/service_api.h"
#include "backend/runtime/blocking.h"
#include "backend/runtime/named_task.h"
#include "backend/security_service/device_config.h"
#include "backend/security_service/store_job.h"

#include <chrono>
#include <optional>

namespace vestral {
namespace {

constexpr std::chrono::seconds k_register_timeout{20};

// A registration that was tried and did not succeed leaves the device
// unregistered: the flag goes false (saved only when it changes), so that the
// pull loop tries again. Gives the failure back.
boost::asio::awaitable<std::unexpected<std::string>> registration_failed(std::string error)
{
    auto flag = run_blocking([] {
        if (load_device_config().last_register_ok) {
            (void)update_device_config([](DeviceConfig& stored) { stored.last_register_ok = false; });
        }
    });
    co_await named_task(flag);
    co_return fail(std::move(error));
}

// The detail of a refused registration, quoted short: the answer's "detail"
// member as JSON text when it has one, else the body as it came.
std::string refusal_detail(const json::Value& answer, const std::string& body)
{
    if (answer.is_object()) {
        if (const auto detail = answer.find("detail"); detail != answer.end()) {
            return net::quote_body(json::dump_compact(*detail));
        }
    }
    return net::quote_body(body);
}

}  // namespace

json::Ordered to_json(const AgentRegisterRequest& request)
{
    json::Ordered body;
    body["device_id"] = request.device_id;
    body["webhook_url"] = request.webhook_url;
    body["platform"] = request.platform;
    body["app_version"] = request.app_version;
    return body;
}

boost::asio::awaitable<Result<json::Value>> register_device(std::uint16_t port, StoreCaller caller)
{
    auto read = run_store([] { return std::make_pair(load_device_config(), read_session_token()); }, caller);
    const auto [config, session] = co_await named_task(read);
    if (!session) {
        co_return fail("session token: " + session.error());
    }
    const std::optional<std::string>& token = *session;
    if (!token) {
        co_return fail("нет session token — сначала войдите в приложении");
    }
    const AgentRegisterRequest body{
        .device_id = config.device_id,
        .webhook_url = webhook_url(detect_lan_ip(), port),
        .platform = k_device_platform,
        .app_version = k_app_version,
    };

    auto client = net::HttpClient::create({.timeout = k_register_timeout});
    if (!client) {
        co_return fail(client.error());
    }
    net::Request request{
        .method = "POST",
        .url = service::url("/api/agent/register"),
        .headers = {service::content_type_json(), service::accept_json(), service::bearer(*token)},
        .body = json::dump_compact(to_json(body)),
    };
    auto answer = co_await client->send(request);
    if (!answer || !answer->body_error.empty()) {
        auto failed = registration_failed(answer ? answer->body_error : answer.error());
        co_return co_await named_task(failed);
    }

    json::Value value = service::answer_value(answer->body);
    if (!net::is_success_status(answer->status)) {
        auto refused = registration_failed("register HTTP " + std::to_string(answer->status) + ": " +
                                           refusal_detail(value, answer->body));
        co_return co_await named_task(refused);
    }
    // The service has the registration whether or not the flag reaches the
    // disk, so a failed save does not turn the success into a failure.
    auto flag = run_blocking([] { return update_device_config([](DeviceConfig& stored) { stored.last_register_ok = true; }); });
    (void)co_await named_task(flag);
    co_return value;
}

boost::asio::awaitable<void> device_registration_task(std::uint16_t port)
{
    auto registration = register_device(port, StoreCaller::Background);
    const auto outcome = co_await named_task(registration);
    if (outcome) {
        console_line("✅ Устройство зарегистрировано на сервере OB");
    } else {
        console_line("ℹ️ Регистрация устройства отложена: " + outcome.error());
    }
}

}  // namespace vestral
