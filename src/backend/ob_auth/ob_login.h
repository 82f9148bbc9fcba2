#pragma once

#include "backend/base/result.h"
#include "backend/json/writer.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace vestral {

// The service's answer to a login, whatever its status; the caller judges it.
struct LoginAnswer {
    std::uint16_t status = 0;
    json::Value body;  // a body that was not JSON arrives as {"detail": body}
};

// Signs in with the e-mail and password exactly as given. Fails only when the
// client cannot be built or no login path gave any answer.
boost::asio::awaitable<Result<LoginAnswer>> ob_login_request(std::string email, std::string password);

}  // namespace vestral
