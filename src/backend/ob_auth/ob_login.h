#pragma once

#include "backend/base/result.h"
#include "backend/json/writer.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace vestral {

// The service's answer to a login, whatever its status; the caller judges it.
struct LoginAnswer {
    std::uint16_t status = 0;
    json::Value body;  // a body that was not JSON arrives as {"detail": body}
};

// Signs in with the e-mail and password exactly as given. Fails only when the
// client cannot be built or no login path gave any answer.
boost::asio::awaitable<Result<LoginAnswer>> ob_login_request(std::string email, std::string password);

// Who asked for a login, as its lines in the action log name it: the
// window's command or the agent's route.
enum class LoginCaller { Window, Agent };

// The line before a login: the e-mail trimmed, never the password.
std::string login_request_line(LoginCaller caller, std::string_view email);
// The line for the service's answer: its status and its top-level member
// names, never a value (so never a token).
std::string login_answer_line(LoginCaller caller, const LoginAnswer& answer);

// The answer's top-level member names for a log line: Some(["a", "b"]) for an
// object (names sorted, quoted), None for any other value.
std::string answer_keys_text(const json::Value& answer);

}  // namespace vestral
