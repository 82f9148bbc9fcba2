#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace vestral::json {

// nlohmann::json keeps object members sorted by name in byte order (generic
// objects); nlohmann::ordered_json keeps the declared order (records).
using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Compact form: no blanks, non-ASCII unchanged, control characters escaped as
// the short escapes or \u00XX with lower-case hex. Invalid UTF-8 inside a
// string (an outside answer quoted back) is replaced, never thrown on.
template <class J>
std::string dump_compact(const J& value)
{
    return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

// Pretty form: two-space indent, "key": value, no final line feed.
template <class J>
std::string dump_pretty(const J& value)
{
    return value.dump(2, ' ', false, J::error_handler_t::replace);
}

}  // namespace vestral::json
