#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vestral::net {

// application/x-www-form-urlencoded, fields in the given order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace vestral::net
