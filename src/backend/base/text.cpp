#include "backend/base/text.h"

#include <glib.h>

#include <algorithm>
#include <vector>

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
    std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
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


// Close to Unicode's Cased property: letters that have a case, and the few
// other characters that take part in case mapping.
bool is_cased(char32_t c)
{
    switch (g_unichar_type(c)) {
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
        return true;
    default:
        return c == 0xAA || c == 0xBA || (c >= 0x2160 && c <= 0x217F) || (c >= 0x24B6 && c <= 0x24E9);
    }
}

// Unicode's Case_Ignorable property: marks, format characters, modifiers and
// the punctuation that may stand inside a word.
bool is_case_ignorable(char32_t c)
{
    switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL:
        return true;
    default:
        break;
    }
    switch (c) {
    case 0x27: case 0x2E: case 0x3A: case 0xB7: case 0x387: case 0x55F: case 0x5F4:
    case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52:
    case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
        return true;
    default:
        return false;
    }
}

// The capital sigma at `at` ends a word (and so becomes the final form)
// when a cased letter comes before it and none after it, case-ignorable
// characters skipped on both sides.
bool is_final_sigma(const std::vector<char32_t>& chars, std::size_t at)
{
    std::size_t before = at;
    while (before > 0 && is_case_ignorable(chars[before - 1])) {
        --before;
    }
    if (before == 0 || !is_cased(chars[before - 1])) {
        return false;
    }
    std::size_t after = at + 1;
    while (after < chars.size() && is_case_ignorable(chars[after])) {
        ++after;
    }
    return after == chars.size() || !is_cased(chars[after]);
}

}  // namespace

void append_utf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

int hex_digit_value(int c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::size_t utf8_sequence_length(std::string_view bytes)
{
    if (bytes.empty()) {
        return 0;
    }
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    if (b0 < 0x80) {
        return 1;
    }
    std::size_t len = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        low = b0 == 0xE0 ? 0xA0 : 0x80;   // overlong forms
        high = b0 == 0xED ? 0x9F : 0xBF;  // UTF-16 surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        low = b0 == 0xF0 ? 0x90 : 0x80;   // overlong forms
        high = b0 == 0xF4 ? 0x8F : 0xBF;  // beyond U+10FFFF
    } else {
        return 0;
    }
    if (bytes.size() < len) {
        return 0;
    }
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    if (b1 < low || b1 > high) {
        return 0;
    }
    for (std::size_t i = 2; i < len; ++i) {
        if (!is_continuation(static_cast<unsigned char>(bytes[i]))) {
            return 0;
        }
    }
    return len;
}

bool is_valid_utf8(std::string_view bytes)
{
    // Checked here rather than with g_utf8_validate, which refuses U+0000:
    // a NUL is a valid character, and a secret or name holding one (written
    // as \u0000 in JSON) must stay readable.
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t len = utf8_sequence_length(bytes.substr(pos));
        if (len == 0) {
            return false;
        }
        pos += len;
    }
    return true;
}

std::string_view trim(std::string_view value)
{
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

bool has_control_character(std::string_view value)
{
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto byte = static_cast<unsigned char>(value[i]);
        if (byte < 0x20 || byte == 0x7F) {
            return true;
        }
        // U+0080 to U+009F are encoded as C2 80 to C2 9F.
        if (byte == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) <= 0x9F &&
            static_cast<unsigned char>(value[i + 1]) >= 0x80) {
            return true;
        }
    }
    return false;
}

std::string to_lower(std::string_view value)
{
    if (!is_valid_utf8(value)) {
        std::string out(value);
        for (auto& ch : out) {
            if (ch >= 'A' && ch <= 'Z') {
                ch = static_cast<char>(ch - 'A' + 'a');
            }
        }
        return out;
    }
    // Character by character rather than g_utf8_strdown, whose mapping
    // follows the process locale: under a Turkish locale it turns "I" into
    // a dotless "ı", so that "WEBSITE" would no longer name "website".
    std::vector<char32_t> chars;
    chars.reserve(value.size());
    for (std::size_t pos = 0; pos < value.size();) {
        char32_t c = 0;
        pos += decode(value, pos, c);
        chars.push_back(c);
    }
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        } else if (c == 0x130) {
            // CAPITAL I WITH DOT ABOVE keeps its dot as a combining mark.
            append_utf8(out, 'i');
            append_utf8(out, 0x307);
        } else if (c == 0x3A3) {
            append_utf8(out, is_final_sigma(chars, i) ? 0x3C2 : 0x3C3);
        } else if ((c >= 0x2160 && c <= 0x216F) || (c >= 0x24B6 && c <= 0x24CF)) {
            // Roman numerals and circled letters have lower-case forms
            // although they are not letters, and GLib maps letters only.
            append_utf8(out, c + (c <= 0x216F ? 0x10 : 26));
        } else {
            append_utf8(out, g_unichar_tolower(c));
        }
    }
    return out;
}

std::string trim_lower(std::string_view value) { return to_lower(trim(value)); }

bool equals_ascii_case_blind(std::string_view a, std::string_view b)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&lower](char x, char y) { return lower(x) == lower(y); });
}

bool is_blank(std::string_view value) { return trim(value).empty(); }

std::string_view prefix_bytes(std::string_view value, std::size_t max_bytes)
{
    if (value.size() <= max_bytes) {
        return value;
    }
    std::size_t end = max_bytes;
    while (end > 0 && is_continuation(static_cast<unsigned char>(value[end]))) {
        --end;
    }
    return value.substr(0, end);
}

std::string_view prefix_chars(std::string_view value, std::size_t max_chars)
{
    std::size_t pos = 0;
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
