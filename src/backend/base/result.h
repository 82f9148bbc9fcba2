#pragma once

#include <expected>
#include <string>
#include <utility>

namespace vestral {

// Operations give their value or a human-readable error text; there are no
// error codes. std::expected under C++23 (g++ 12 lacks and_then/transform).
template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

[[nodiscard]] inline std::unexpected<std::string> fail(std::string message)
{
    return std::unexpected<std::string>(std::move(message));
}

}  // namespace vestral
