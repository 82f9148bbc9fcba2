#pragma once

#include <string>

namespace vestral::net {

// 2xx: the one range of statuses that any caller takes for success.
bool is_success_status(unsigned status);

// "401 Unauthorized"; "599 <unknown status code>" for a code without a phrase.
std::string status_with_reason(unsigned status);

}  // namespace vestral::net
