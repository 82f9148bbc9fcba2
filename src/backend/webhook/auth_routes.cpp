#include "backend/base/action_log.h"
#include "backend/base/config.h"
#include "backend/base/text.h"
#include "backend/device_register/device_register.h"
#include "backend/json/writer.h"
#include "backend/ob_auth/ob_login.h"
#include "backend/runtime/named_task.h"
#include "backend/security_service/channels.h"
#include "backend/security_service/device_config.h"
#include "backend/security_service/store_job.h"
#include "backend/security_service/vault.h"
#include "backend/webhook/routes.h"

namespace vestral {

boost::asio::awaitable<AgentReply> login_route(ObLoginRequest request)
{
    append_log(login_request_line(LoginCaller::Agent, request.email));
    auto login = ob_login_request(request.email, request.password);
    auto answer = co_await named_task(login);
    if (!answer) {
        append_log("auth/login error: " + answer.error());
        co_return json_reply(json::dump_compact(json::Value{{"detail", answer.error()}}), 502);
    }
    append_log(login_answer_line(LoginCaller::Agent, *answer));
    const unsigned status = answer->status >= 100 && answer->status <= 999 ? answer->status : 502;
    co_return json_reply(json::dump_compact(answer->body), status);
}

namespace {

// Seals the token and stores it in device.json; blocking (the store, the file).
Status store_session_token(std::string_view token)
{
    // The token goes out as a header value later, where a control character
    // would break the request; refuse it now rather than store it.
    if (text::has_control_character(token)) {
        return fail("session token holds a control character");
    }
    if (needs_sealing(token)) {
        if (auto ready = prepare_master_key_for_save(); !ready) {
            return fail(std::move(ready.error().message));
        }
    }
    auto sealed = encrypt_secret(token);
    if (!sealed) {
        return fail(std::move(sealed.error().message));
    }
    // Load, change and save under the lock that the registration's own write
    // takes too, so that neither overwrites the other with an older record.
    return update_device_config([&](DeviceConfig& config) { config.session_token = *sealed; });
}

}  // namespace

boost::asio::awaitable<AgentReply> session_route(SessionBody body)
{
    auto store = run_store([token = std::string(text::trim(body.token))] { return store_session_token(token); });
    const Status stored = co_await named_task(store);
    if (!stored) {
        co_return json_reply(json::dump_compact(json::Value{{"message", stored.error()}, {"status", "error"}}));
    }
    auto registration = register_device(k_agent_port);
    auto registered = co_await named_task(registration);
    if (!registered) {
        co_return json_reply(
            json::dump_compact(json::Value{{"message", registered.error()}, {"registered", false}, {"status", "ok"}}));
    }
    co_return json_reply(
        json::dump_compact(json::Value{{"registered", true}, {"result", *registered}, {"status", "ok"}}));
}

boost::asio::awaitable<AgentReply> register_route()
{
    auto registration = register_device(k_agent_port);
    auto registered = co_await named_task(registration);
    if (!registered) {
        co_return json_reply(json::dump_compact(json::Value{{"detail", registered.error()}, {"status", "error"}}), 502);
    }
    co_return json_reply(json::dump_compact(json::Value{{"result", *registered}, {"status", "ok"}}));
}

}  // namespace vestral
