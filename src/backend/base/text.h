#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vestral::text {

// The length of the well-formed UTF-8 sequence the bytes begin with, or 0
// when they begin with a malformed one (or are empty).
std::size_t utf8_sequence_length(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// True when the text holds a control character: C0 (NUL included), DEL or
// C1. The text is taken as UTF-8.
bool has_control_character(std::string_view value);

// Removes Unicode White_Space from both ends (ASCII only for invalid UTF-8).
std::string_view trim(std::string_view value);

// Unicode lower-case mapping of every letter (not only ASCII).
std::string to_lower(std::string_view value);

// trim, then to_lower: how designators and platform names are prepared.
std::string trim_lower(std::string_view value);

// True when both are the same but for the case of ASCII letters: how names
// of protocol elements (header fields, link relations) compare.
bool equals_ascii_case_blind(std::string_view a, std::string_view b);

// True when the value is empty after trim: how credential presence is tested.
bool is_blank(std::string_view value);

// The longest prefix of at most max_bytes bytes that ends on a character boundary.
std::string_view prefix_bytes(std::string_view value, std::size_t max_bytes);

// The first max_chars characters (Unicode scalar values), or the whole text.
std::string_view prefix_chars(std::string_view value, std::size_t max_chars);

// Appends the UTF-8 encoding of one scalar value.
void append_utf8(std::string& out, char32_t code_point);

// The value of one hexadecimal digit, or -1.
int hex_digit_value(int c);

// Replaces every occurrence of `from` (non-empty) by `to`, scanning left to right.
std::string replace_all(std::string_view value, std::string_view from, std::string_view to);

}  // namespace vestral::text
