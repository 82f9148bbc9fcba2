/*
 * Dispatches the page's invoke calls. app_invoke_handler runs client_log on the calling thread. It
 * spawns ob_login_command on the async runtime, which reads the arguments, awaits the login
 * request and turns the service's answer into the page's result through login_outcome. Each return
 * path in both commands answers the call's resolver once, with resolve or reject.
 */
#include "main/commands.h"

#include "backend/base/action_log.h"
#include "backend/base/text.h"
#include "backend/json/writer.h"
#include "backend/net/status_reason.h"
#include "backend/runtime/named_task.h"
#include "backend/runtime/panic_hook.h"
#include "main/async_runtime.h"

#include <boost/asio/co_spawn.hpp>

#include <utility>

namespace vestral {

bool app_invoke_handler(const shell::Invoke& call)
{
    if (call.command == "client_log") {
        client_log(call);
        return true;
    }
    if (call.command == "ob_login") {
        // ob_login_command takes the Invoke by value, so the coroutine frame keeps its own copy
        // after this handler returns. Exceptions escaping the task go to
        // log_task_panic("ob_login").
        boost::asio::co_spawn(async_runtime().executor(), ob_login_command(call), log_task_panic("ob_login"));
        return true;
    }
    // False tells the shell this handler does not own the command.
    return false;
}

void client_log(const shell::Invoke& call)
{
    auto message = call.string_arg("message");
    if (!message) {
        call.resolver.reject(message.error());
        return;
    }
    auto level = call.optional_string_arg("level");
    if (!level) {
        call.resolver.reject(level.error());
        return;
    }
    // A missing level becomes "info", so message "x" is logged as "ui[info]: x" after redaction.
    append_log("ui[" + level->value_or("info") + "]: " + redact_log_message(*message));
    call.resolver.resolve(nullptr);
}

boost::asio::awaitable<void> ob_login_command(shell::Invoke call)
{
    auto email = call.string_arg("email");
    if (!email) {
        call.resolver.reject(email.error());
        co_return;
    }
    auto password = call.string_arg("password");
    if (!password) {
        call.resolver.reject(password.error());
        co_return;
    }
    // Only the email goes into the request log line; the password is passed to the request alone.
    append_log(login_request_line(LoginCaller::Window, *email));

    auto login = ob_login_request(std::move(*email), std::move(*password));
    // A transport failure rejects with its own error text; an answer of any HTTP status goes on to
    // login_outcome.
    auto answer = co_await named_task(login);
    if (!answer) {
        call.resolver.reject(answer.error());
        co_return;
    }
    append_log(login_answer_line(LoginCaller::Window, *answer));
    auto outcome = login_outcome(std::move(*answer));
    if (outcome) {
        call.resolver.resolve(std::move(*outcome));
    } else {
        call.resolver.reject(outcome.error());
    }
}

Result<shell::Json> login_outcome(LoginAnswer answer)
{
    if (answer.body.is_object()) {
        // The status is added only to object bodies; arrays or plain values reach the page
        // unchanged on success.
        answer.body["_http_status"] = answer.status;
    }
    if (net::is_success_status(answer.status)) {
        return std::move(answer.body);
    }
    const bool has_detail = answer.body.is_object() && answer.body.contains("detail");
    // Status 401 with body {"detail":"bad"} gives "401: " followed by the detail as JSON. A body
    // without a detail uses "login failed" in its place.
    const json::Value detail = has_detail ? answer.body["detail"] : json::Value("login failed");
    return fail(std::to_string(answer.status) + ": " + json::dump_compact(detail));
}

}  // namespace vestral
