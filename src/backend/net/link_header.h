#pragma once

#include "backend/net/http_client.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::net {

// The target of the first link whose relation types include `rel`, among the
// Link header fields of an answer (each "<target>; rel=\"a b\"; ...", several
// to a field apart by commas). Relation types compare without regard to case;
// the target comes as written. None when no link has that relation; a field
// that cannot be read is passed over from the fault on.
std::optional<std::string> link_target(const std::vector<Header>& headers, std::string_view rel);

}  // namespace vestral::net
