#pragma once

#include "backend/json/writer.h"
#include "backend/net/http_client.h"

#include <string>
#include <string_view>

// Pieces shared by every call to the Orbenna service: its addresses, headers
// and the reading of its answer bodies.
namespace vestral::service {

// The service base URL in force followed by a fixed path.
std::string url(std::string_view path);

net::Header accept_json();
net::Header content_type_json();
net::Header bearer(std::string_view token);

// The answer body as JSON, whatever kind of value it holds; a body that is not
// JSON (an HTML error page, an empty body) becomes {"detail": body}.
json::Value answer_value(std::string_view body);

}  // namespace vestral::service
