#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vestral::net {

// How much of an outside answer an error text quotes: room for any
// platform's or the service's refusal message, yet a peer that answers
// megabytes cannot fill error texts, console lines and replies with them.
inline constexpr std::size_t k_body_quote_bytes = 512;

// The text itself when it is at most k_body_quote_bytes long; otherwise its
// longest prefix of at most that many bytes that does not split a UTF-8
// character, then the marker "… (N bytes in all)".
std::string quote_body(std::string_view body);

}  // namespace vestral::net
