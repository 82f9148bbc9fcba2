#pragma once

#include "backend/base/result.h"
#include "backend/ob_auth/ob_login.h"
#include "shell/command.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace vestral {

// The page's two commands: "client_log" runs at once, "ob_login" starts a
// task that answers when the service has. Any other name is not ours.
bool app_invoke_handler(const shell::Invoke& call);

// Writes "ui[{level}]: {message}" with "password" masked; answers null.
void client_log(const shell::Invoke& call);

boost::asio::awaitable<void> ob_login_command(shell::Invoke call);

// What the page gets for one answer: the body (with _http_status in an
// object) for a 2xx status, else "{status}: {detail as JSON}".
Result<shell::Json> login_outcome(LoginAnswer answer);

}  // namespace vestral
