#pragma once

#include "backend/json/reader.h"
#include "backend/webhook/http_types.h"

#include <optional>
#include <string_view>
#include <variant>

namespace vestral {

// No Content-Type reads as JSON; otherwise the media type must parse and be
// application/json (case ignored), parameters allowed.
bool json_content_type_accepted(std::optional<std::string_view> content_type);

// The body test of a JSON route: 415 for a foreign content type, 400 for a
// body that broke off or is not one value of T.
template <class T>
std::variant<T, Rejection> read_json_body(const AgentRequest& request)
{
    if (!json_content_type_accepted(request.header("Content-Type"))) {
        return Rejection{415, "The request's content-type is not supported"};
    }
    if (request.body_state == BodyState::BrokenOff) {
        return Rejection{400, "Request body read error: " + request.body_error};
    }
    auto value = json::read<T>(request.body);
    if (!value) {
        return Rejection{400, "Request body deserialize error: " + value.error()};
    }
    return std::move(*value);
}

}  // namespace vestral
