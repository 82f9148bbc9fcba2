#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell {

// The origin of an address, "scheme://host[:port]" with the scheme in lower
// case, an IPv6 literal in brackets and the port as the address gives it; none
// for an address that cannot be parsed, has no host, carries user information,
// or has a host with a character that no host name or address literal holds
// (so that the origin can stand in a policy as it is).
std::optional<std::string> origin_of(std::string_view address);

}  // namespace shell
