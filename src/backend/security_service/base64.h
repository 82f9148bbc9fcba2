#pragma once

#include "backend/base/result.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vestral {

// Standard alphabet with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Strict decoding: only the standard alphabet, padding exactly as the encoder
// writes it, and the unused low bits of the last symbol zero. The faults are
// "Invalid symbol {byte}, offset {index}.", "Invalid input length: {symbols}",
// "Invalid last symbol {byte}, offset {index}." and "Invalid padding".
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace vestral
