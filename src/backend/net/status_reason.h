#pragma once

#include <string>

namespace vestral::net {

// "401 Unauthorized"; "599 <unknown status code>" for a code without a phrase.
std::string status_with_reason(unsigned status);

}  // namespace vestral::net
