/*
 * Trims, lowercases, truncates and rewrites text, treating it as UTF-8 when GLib's validator
 * accepts it and falling back to ASCII-only rules when it does not. trim decodes the scalar value
 * at each end and tests it against the Unicode White_Space set. prefix_bytes and prefix_chars use
 * continuation bytes to cut only between scalar values.
 */
#include "backend/text.h"

#include <glib.h>

#include <memory>

namespace vestral::text {
namespace {

// Decodes one scalar value at `pos` of valid UTF-8; returns its length.
std::size_t decode(std::string_view s, std::size_t pos, char32_t& out)
{
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    // The lead byte gives the length: 0xF0 and up means four bytes, 0xE0 and up three, and any
    // other non-ASCII byte two.
    std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    // The mask keeps the lead byte's payload bits; for "é" (C3 A9) it keeps 0x03, and the loop
    // makes (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = b0 & (0x3F >> (len - 1));
    for (std::size_t i = 1; i < len && pos + i < s.size(); ++i) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
    }
    out = cp;
    return len;
}

bool is_white_space(char32_t c)
{
    // The Unicode White_Space property, complete.
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

bool is_valid_utf8(std::string_view bytes)
{
    return g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr) != 0;
}

std::string_view trim(std::string_view value)
{
    // Invalid UTF-8 cannot be decoded, so only the six ASCII blanks are trimmed.
    if (!is_valid_utf8(value)) {
        const auto first = value.find_first_not_of(" \t\n\v\f\r");
        if (first == std::string_view::npos) {
            return {};
        }
        const auto last = value.find_last_not_of(" \t\n\v\f\r");
        return value.substr(first, last - first + 1);
    }
    std::size_t begin = 0;
    while (begin < value.size()) {
        char32_t c = 0;
        const auto len = decode(value, begin, c);
        if (!is_white_space(c)) {
            break;
        }
        begin += len;
    }
    std::size_t end = value.size();
    while (end > begin) {
        // Steps back to the lead byte of the last scalar value: for "a" then U+3000 (61 E3 80 80)
        // it lands on E3, decodes white space, and end drops to 1.
        std::size_t start = end - 1;
        while (start > begin && is_continuation(static_cast<unsigned char>(value[start]))) {
            --start;
        }
        char32_t c = 0;
        decode(value, start, c);
        if (!is_white_space(c)) {
            break;
        }
        end = start;
    }
    return value.substr(begin, end - begin);
}

std::string to_lower(std::string_view value)
{
    // Invalid UTF-8 gets only its ASCII capitals lowered; every other byte stays as it is.
    if (!is_valid_utf8(value)) {
        std::string out(value);
        for (auto& ch : out) {
            if (ch >= 'A' && ch <= 'Z') {
                ch = static_cast<char>(ch - 'A' + 'a');
            }
        }
        return out;
    }
    std::unique_ptr<gchar, decltype(&g_free)> lowered(
        g_utf8_strdown(value.data(), static_cast<gssize>(value.size())), &g_free);
    return lowered ? std::string(lowered.get()) : std::string(value);
}

std::string trim_lower(std::string_view value) { return to_lower(trim(value)); }

bool is_blank(std::string_view value) { return trim(value).empty(); }

std::string_view prefix_bytes(std::string_view value, std::size_t max_bytes)
{
    if (value.size() <= max_bytes) {
        return value;
    }
    std::size_t end = max_bytes;
    // value[end] is the first byte cut off; while it continues a sequence the cut moves back, so
    // "aé" (61 C3 A9) with a limit of 2 gives "a".
    while (end > 0 && is_continuation(static_cast<unsigned char>(value[end]))) {
        --end;
    }
    return value.substr(0, end);
}

std::string_view prefix_chars(std::string_view value, std::size_t max_chars)
{
    std::size_t pos = 0;
    // Each round takes one byte and the continuation bytes after it, so "é!" with a limit of 1
    // gives "é".
    for (std::size_t count = 0; pos < value.size() && count < max_chars; ++count) {
        ++pos;
        while (pos < value.size() && is_continuation(static_cast<unsigned char>(value[pos]))) {
            ++pos;
        }
    }
    return value.substr(0, pos);
}

std::string replace_all(std::string_view value, std::string_view from, std::string_view to)
{
    std::string out;
    out.reserve(value.size());
    std::size_t pos = 0;
    while (true) {
        // Matches are taken left to right without overlap: replacing "aa" with "b" in "aaa" gives
        // "ba".
        const auto hit = value.find(from, pos);
        if (hit == std::string_view::npos) {
            out.append(value.substr(pos));
            return out;
        }
        out.append(value.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
}

}  // namespace vestral::text
