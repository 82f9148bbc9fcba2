/*
 * Builds the parts of every service call: the URL from the configured base, the fixed JSON and
 * bearer headers, and a reading of an answer body that never fails.
 */
#include "backend/ob_auth/service_api.h"

#include "backend/base/config.h"
#include "backend/json/reader.h"

namespace vestral::service {

std::string url(std::string_view path)
{
    std::string whole = endpoints().service_url;
    whole.append(path);
    return whole;
}

net::Header accept_json()
{
    return {"Accept", "application/json"};
}

net::Header content_type_json()
{
    return {"Content-Type", "application/json"};
}

net::Header bearer(std::string_view token)
{
    std::string value = "Bearer ";
    value.append(token);
    return {"Authorization", std::move(value)};
}

json::Value answer_value(std::string_view body)
{
    if (auto value = json::read_value(body)) {
        return std::move(*value);
    }
    // A body the reader refuses, an empty one included, is kept whole under "detail", so callers
    // always get an object.
    return json::Value{{"detail", std::string(body)}};
}

}  // namespace vestral::service
