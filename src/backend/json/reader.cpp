/*
 * Implements the byte scanner that both the typed templates and the dynamic read_value drive, plus
 * helpers that word its error messages. A container is walked as enter(), then next_element, or
 * next_key with colon, for each item, then leave() and end_list or end_object; leaves read
 * literals, strings and numbers straight from the text. Every fault goes through fail_at, which
 * turns a byte index into a line and column and stores the message, and callers then return false
 * up the chain. format_float, describe_number and quote_found word the found value in invalid-type
 * messages, and overflows chooses between a range fault and a zero.
 */
#include "backend/json/reader.h"

#include "backend/base/text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <system_error>

namespace vestral::json {
namespace detail {
namespace {

// Arrays and objects may nest this deep; one level more is refused, so a
// hostile body cannot exhaust the stack of the recursive reading.
constexpr int k_max_depth = 128;

bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

// Only these four bytes count as JSON white space; a form feed, for example, is left for the
// caller to refuse as an unexpected byte.
bool is_blank(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A found text in the form error messages quote it: in double quotes, with
// quotes, backslashes and control characters escaped.
std::string quote_found(std::string_view text)
{
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += "\\u{";
                if (c >= 0x10) {
                    out += k_hex[c >> 4];
                }
                out += k_hex[c & 0xF];
                out += '}';
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

// Shortest digits that read back as the same double; plain decimal notation
// for moderate exponents (always with a fractional part), else d.ddde-7.
std::string format_float(double value)
{
    char buffer[64];
    // to_chars in scientific form without a precision writes the shortest round-trip digits with a
    // signed exponent, for example 1234.5 as "1.2345e+03" and 100 as "1e+02".
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    std::string out;
    if (text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    std::size_t e = text.find('e');
    std::string digits(1, text[0]);
    // A dot exists only when there is more than one digit: "1e+02" has e at 1, so digits stays
    // "1".
    if (e > 2) {
        digits += text.substr(2, e - 2);
    }
    std::string_view exponent_text = text.substr(e + 1);
    bool negative_exponent = exponent_text.front() == '-';
    int exponent = 0;
    // Starts past the exponent's sign, which to_chars writes in front of it; the sign is applied
    // below.
    std::from_chars(exponent_text.data() + 1, exponent_text.data() + exponent_text.size(), exponent);
    if (negative_exponent) {
        exponent = -exponent;
    }
    // Traces: 1234.5 gives digits "12345", exponent 3, whole 4, so "1234.5"; 100 gives "1" padded
    // to "100.0"; 0.00012 (exponent -4) gives "0." + "000" + "12"; 1e16 and 1.5e-7 keep an
    // exponent as "1e16" and "1.5e-7".
    if (exponent >= 0 && exponent < 16) {
        auto whole = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= whole) {
            out += digits + std::string(whole - digits.size(), '0') + ".0";
        } else {
            out += digits.substr(0, whole) + "." + digits.substr(whole);
        }
    } else if (exponent < 0 && exponent >= -5) {
        out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else {
        out += digits[0];
        if (digits.size() > 1) {
            out += "." + digits.substr(1);
        }
        out += "e" + std::to_string(exponent);
    }
    return out;
}

std::string describe_number(const Value& number)
{
    // Unsigned is tested first, as number() stores every non-negative integer that fits 64 bits as
    // unsigned.
    if (number.is_number_unsigned()) {
        return "integer `" + std::to_string(number.get<std::uint64_t>()) + "`";
    }
    if (number.is_number_integer()) {
        return "integer `" + std::to_string(number.get<std::int64_t>()) + "`";
    }
    return "floating point `" + format_float(number.get<double>()) + "`";
}

// Whether a decimal number that does not fit a double is too large (rather
// than too small): the power of ten of its first significant digit decides.
bool overflows(std::string_view lexeme)
{
    if (!lexeme.empty() && lexeme.front() == '-') {
        lexeme.remove_prefix(1);
    }
    std::size_t e = lexeme.find_first_of("eE");
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = lexeme.substr(e + 1);
        bool negative = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
            digits.remove_prefix(1);
        }
        // Exponent digits accumulate with the value capped at one billion, so a long exponent
        // cannot overflow long long.
        for (char d : digits) {
            exponent = std::min(exponent * 10 + (d - '0'), 1'000'000'000LL);
        }
        if (negative) {
            exponent = -exponent;
        }
        lexeme = lexeme.substr(0, e);
    }
    std::size_t dot = lexeme.find('.');
    std::string_view whole = lexeme.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? std::string_view() : lexeme.substr(dot + 1);
    long long order = 0;
    // order is the power of ten of the first non-zero digit: "1e400" has order 0 and exponent 400,
    // so it overflows; "0.0001e-400" has order -4 (its first digit sits at fraction index 3) and
    // sum -404, so it is too small.
    std::size_t first = whole.find_first_not_of('0');
    if (first != std::string_view::npos) {
        order = static_cast<long long>(whole.size() - first) - 1;
    } else {
        std::size_t in_fraction = fraction.find_first_not_of('0');
        order = in_fraction == std::string_view::npos ? 0 : -static_cast<long long>(in_fraction) - 1;
    }
    return order + exponent > 0;
}

}  // namespace

// The budget starts one above the limit because enter() decrements before testing for zero: after
// 128 nested enters 1 is left, and the 129th nested bracket reaches 0 and fails.
Cursor::Cursor(std::string_view text)
    : m_text(text), m_depth_left(k_max_depth + 1)
{
}

int Cursor::peek()
{
    // The blanks are consumed, not just looked past, so a later fail() or start index lands after
    // them.
    while (!at_end() && is_blank(peek_byte())) {
        ++m_index;
    }
    return peek_byte();
}

bool Cursor::fail_at(std::size_t index, std::string_view message)
{
    std::size_t line = 1;
    std::size_t line_start = 0;
    // Rescans from the start of the text to count lines, so this cost falls only on the failing
    // path.
    for (std::size_t i = 0; i < index; ++i) {
        if (m_text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    m_error = std::string(message) + " at line " + std::to_string(line) + " column " +
              std::to_string(index - line_start);
    return false;
}

bool Cursor::fail(std::string_view message)
{
    // At m_index the column is the 1-based column of the last consumed byte: after reading "12" at
    // the text's start it is column 2.
    return fail_at(m_index, message);
}

bool Cursor::fail_at_peek(std::string_view message)
{
    // One past m_index gives the 1-based column of the byte peek left under the cursor: in "[1 2]"
    // the unexpected '2' at index 3 is column 4. At the end the index is clamped, so an empty text
    // reports column 0.
    return fail_at(std::min(m_index + 1, m_text.size()), message);
}

bool Cursor::fail_record(std::string_view message, char close)
{
    // For a duplicate field the closing brace is not next, so the position stays on the repeated
    // key's closing quote.
    if (peek() == close) {
        ++m_index;
    }
    return fail(message);
}

bool Cursor::enter()
{
    // The bracket is consumed only on success, so the limit fault points at the bracket itself.
    if (--m_depth_left == 0) {
        return fail_at_peek("recursion limit exceeded");
    }
    ++m_index;
    return true;
}

Cursor::Step Cursor::separator(bool& first, int close, const char* expected, const char* eof,
                               int& c)
{
    c = peek();
    if (c == close) {
        return Step::End;
    }
    // A comma is taken only between items; after it, c is the byte that follows, which the callers
    // check for a closing bracket or the end. Before the first item no comma is taken, so in
    // "[,1]" the value reader meets the comma and fails as "expected value".
    if (c == ',' && !first) {
        ++m_index;
        c = peek();
    } else if (c >= 0) {
        // Two items with no comma between them, as in "[1 2]", end here.
        if (!first) {
            fail_at_peek(expected);
            return Step::Fault;
        }
        first = false;
    } else {
        fail_at_peek(eof);
        return Step::Fault;
    }
    return Step::Item;
}

Cursor::Step Cursor::next_element(bool& first)
{
    int c = 0;
    if (const Step step = separator(first, ']', "expected `,` or `]`", "EOF while parsing a list", c);
        step != Step::Item) {
        return step;
    }
    // A comma followed by the closing bracket, as in "[1,]".
    if (c == ']') {
        fail_at_peek("trailing comma");
        return Step::Fault;
    }
    if (c < 0) {
        fail_at_peek("EOF while parsing a value");
        return Step::Fault;
    }
    return Step::Item;
}

Cursor::Step Cursor::next_key(bool& first, std::string& key)
{
    int c = 0;
    if (const Step step = separator(first, '}', "expected `,` or `}`", "EOF while parsing an object", c);
        step != Step::Item) {
        return step;
    }
    // The key's quote is consumed and its body read into key; a key such as 1 in "{1:2}" is
    // refused below.
    if (c == '"') {
        ++m_index;
        return string_body(&key) ? Step::Item : Step::Fault;
    }
    if (c == '}') {
        fail_at_peek("trailing comma");
    } else if (c < 0) {
        fail_at_peek("EOF while parsing a value");
    } else {
        fail_at_peek("key must be a string");
    }
    return Step::Fault;
}

bool Cursor::colon()
{
    int c = peek();
    if (c == ':') {
        ++m_index;
        return true;
    }
    return fail_at_peek(c < 0 ? "EOF while parsing an object" : "expected `:`");
}

bool Cursor::end_list()
{
    int c = peek();
    if (c == ']') {
        ++m_index;
        return true;
    }
    // end_list also closes record arrays read by field count, where more elements may follow the
    // last field: "[1,2,]" after two fields is a trailing comma, "[1,2,3]" trailing characters.
    if (c == ',') {
        ++m_index;
        return fail_at_peek(peek() == ']' ? "trailing comma" : "trailing characters");
    }
    return fail_at_peek(c < 0 ? "EOF while parsing a list" : "trailing characters");
}

bool Cursor::end_object()
{
    int c = peek();
    if (c == '}') {
        ++m_index;
        return true;
    }
    if (c == ',') {
        return fail_at_peek("trailing comma");
    }
    return fail_at_peek(c < 0 ? "EOF while parsing an object" : "trailing characters");
}

bool Cursor::ident(std::string_view rest)
{
    // Checks the rest of a literal byte by byte; each byte is consumed before the test, so "nulx"
    // is reported at the 'x'.
    for (char expected : rest) {
        if (at_end()) {
            return fail("EOF while parsing a value");
        }
        char c = m_text[m_index++];
        if (c != expected) {
            return fail("expected ident");
        }
    }
    return true;
}

bool Cursor::hex4(unsigned& out)
{
    // With fewer than four bytes left the cursor jumps to the end, so the EOF fault points at the
    // text's end.
    if (m_text.size() - m_index < 4) {
        m_index = m_text.size();
        return fail("EOF while parsing a string");
    }
    out = 0;
    for (int i = 0; i < 4; ++i) {
        // Each digit is consumed before it is tested, so an invalid escape points at the bad
        // digit.
        int digit = text::hex_digit_value(peek_byte());
        ++m_index;
        if (digit < 0) {
            return fail("invalid escape");
        }
        out = out * 16 + static_cast<unsigned>(digit);
    }
    return true;
}

// The string after its opening quote, up to and including the closing one.
// `out` may be null when the value is skipped; the text is checked all the
// same.
bool Cursor::string_body(std::string* out)
{
    if (out) {
        out->clear();
    }
    for (;;) {
        // Runs of plain ASCII are appended in one piece; the inner loop stops at a quote,
        // backslash, control byte or non-ASCII byte, each handled below.
        std::size_t run = m_index;
        while (!at_end()) {
            int c = peek_byte();
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) {
                break;
            }
            ++m_index;
        }
        if (out) {
            out->append(m_text.substr(run, m_index - run));
        }
        if (at_end()) {
            return fail("EOF while parsing a string");
        }
        int c = peek_byte();
        if (c == '"') {
            ++m_index;
            return true;
        }
        if (c < 0x20) {
            ++m_index;
            return fail("control character (\\u0000-\\u001F) found while parsing a string");
        }
        if (c >= 0x80) {
            // A byte from 0x80 up must start a sequence the helper accepts, a result of 0 being
            // treated as invalid; the accepted bytes are copied unchanged.
            std::size_t length = text::utf8_sequence_length(m_text.substr(m_index));
            if (length == 0) {
                ++m_index;
                return fail("invalid unicode code point");
            }
            if (out) {
                out->append(m_text.substr(m_index, length));
            }
            m_index += length;
            continue;
        }
        ++m_index;  // the backslash
        if (at_end()) {
            return fail("EOF while parsing a string");
        }
        char escape = m_text[m_index++];
        char plain = 0;
        switch (escape) {
        case '"':
            plain = '"';
            break;
        case '\\':
            plain = '\\';
            break;
        case '/':
            plain = '/';
            break;
        case 'b':
            plain = '\b';
            break;
        case 'f':
            plain = '\f';
            break;
        case 'n':
            plain = '\n';
            break;
        case 'r':
            plain = '\r';
            break;
        case 't':
            plain = '\t';
            break;
        case 'u': {
            unsigned first = 0;
            if (!hex4(first)) {
                return false;
            }
            unsigned cp = first;
            // A low surrogate with no high one before it is refused.
            if (first >= 0xDC00 && first <= 0xDFFF) {
                return fail("lone leading surrogate in hex escape");
            }
            if (first >= 0xD800 && first <= 0xDBFF) {
                for (char expected : {'\\', 'u'}) {
                    if (at_end()) {
                        return fail("EOF while parsing a string");
                    }
                    if (m_text[m_index++] != expected) {
                        return fail("unexpected end of hex escape");
                    }
                }
                unsigned second = 0;
                if (!hex4(second)) {
                    return false;
                }
                if (second < 0xDC00 || second > 0xDFFF) {
                    return fail("lone leading surrogate in hex escape");
                }
                cp = 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
            }
            if (out) {
                text::append_utf8(*out, static_cast<char32_t>(cp));
            }
            // Skips the single-byte append below, as the code point is already written.
            continue;
        }
        default:
            return fail("invalid escape");
        }
        if (out) {
            *out += plain;
        }
    }
}

// A number at '-' or a digit. Non-negative integers become unsigned, negative
// ones signed (-0 is a float, as it has no integer form), everything else and
// integers beyond 64 bits a double. `out` may be null when the value is
// skipped; its range is checked all the same, so that a skipped member and
// the dynamic reading of the same text fail alike.
bool Cursor::number(Value* out)
{
    Value skipped;
    if (!out) {
        out = &skipped;
    }
    std::size_t start = m_index;
    bool negative = peek_byte() == '-';
    if (negative) {
        ++m_index;
    }
    if (at_end()) {
        return fail("EOF while parsing a value");
    }
    int c = m_text[m_index++];
    // A leading zero may not be followed by a digit: "01" fails at the '1'.
    if (c == '0') {
        if (is_digit(peek_byte())) {
            return fail_at_peek("invalid number");
        }
    } else if (is_digit(c)) {
        while (is_digit(peek_byte())) {
            ++m_index;
        }
    } else {
        return fail("invalid number");
    }
    std::size_t integer_end = m_index;
    bool is_float = false;
    if (peek_byte() == '.') {
        ++m_index;
        is_float = true;
        // A dot needs a digit after it: "1." at the end is an EOF fault, "1.x" an invalid number.
        if (!is_digit(peek_byte())) {
            return fail_at_peek(at_end() ? "EOF while parsing a value" : "invalid number");
        }
        while (is_digit(peek_byte())) {
            ++m_index;
        }
    }
    if (peek_byte() == 'e' || peek_byte() == 'E') {
        ++m_index;
        is_float = true;
        if (peek_byte() == '+' || peek_byte() == '-') {
            ++m_index;
        }
        if (at_end()) {
            return fail("EOF while parsing a value");
        }
        if (!is_digit(m_text[m_index++])) {
            return fail("invalid number");
        }
        while (is_digit(peek_byte())) {
            ++m_index;
        }
    }
    std::string_view lexeme = m_text.substr(start, m_index - start);
    if (!is_float) {
        // The integer's digits without the sign. from_chars into 64 bits fails for larger values,
        // which then fall through to the double path, so "18446744073709551616" (2^64) becomes a
        // double.
        std::string_view digits = m_text.substr(start + (negative ? 1 : 0), integer_end - start - (negative ? 1 : 0));
        std::uint64_t magnitude = 0;
        if (std::from_chars(digits.data(), digits.data() + digits.size(), magnitude).ec == std::errc()) {
            constexpr std::uint64_t k_min_magnitude = std::uint64_t{1} << 63;
            if (!negative) {
                *out = magnitude;
                return true;
            }
            if (magnitude == 0) {
                *out = -0.0;
                return true;
            }
            // Negative magnitudes up to 2^63 fit: "-9223372036854775808" has magnitude 2^63, whose
            // two's complement ~m + 1 is the lowest int64; one more goes to the double path.
            if (magnitude <= k_min_magnitude) {
                *out = static_cast<std::int64_t>(~magnitude + 1);
                return true;
            }
        }
    }
    double value = 0;
    // Out of range means too large or too small; overflows() separates the two, so "1e400" fails
    // while "1e-400" and "-1e-400" become 0.0 and -0.0.
    if (std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value).ec == std::errc::result_out_of_range) {
        if (overflows(lexeme)) {
            return fail("number out of range");
        }
        value = negative ? -0.0 : 0.0;
    }
    *out = value;
    return true;
}

bool Cursor::read_string(std::string& out)
{
    int c = peek();
    if (c < 0) {
        return fail_at_peek("EOF while parsing a value");
    }
    if (c != '"') {
        return invalid_type("a string");
    }
    ++m_index;
    return string_body(&out);
}

bool Cursor::read_bool(bool& out)
{
    int c = peek();
    if (c < 0) {
        return fail_at_peek("EOF while parsing a value");
    }
    if (c == 't') {
        ++m_index;
        out = true;
        return ident("rue");
    }
    if (c == 'f') {
        ++m_index;
        out = false;
        return ident("alse");
    }
    return invalid_type("a boolean");
}

bool Cursor::read_null()
{
    // The caller has already seen the 'n', which is consumed here without a check.
    ++m_index;
    return ident("ull");
}

bool Cursor::read_any(Value& out)
{
    return any(&out);
}

bool Cursor::skip_any()
{
    return any(nullptr);
}

bool Cursor::read_raw(RawText& out)
{
    // peek() runs first, so leading blanks fall outside the raw text, which starts at the value's
    // first byte and ends after its last.
    peek();
    const std::size_t start = m_index;
    if (!any(nullptr)) {
        return false;
    }
    out.text = m_text.substr(start, m_index - start);
    return true;
}

bool Cursor::any(Value* out)
{
    int c = peek();
    switch (c) {
    case -1:
        return fail_at_peek("EOF while parsing a value");
    case 'n':
        if (out) {
            *out = nullptr;
        }
        return read_null();
    case 't':
    case 'f': {
        bool flag = false;
        if (!read_bool(flag)) {
            return false;
        }
        if (out) {
            *out = flag;
        }
        return true;
    }
    case '"': {
        ++m_index;
        std::string text;
        if (!string_body(out ? &text : nullptr)) {
            return false;
        }
        if (out) {
            *out = std::move(text);
        }
        return true;
    }
    case '[': {
        if (!enter()) {
            return false;
        }
        if (out) {
            *out = Value::array();
        }
        bool first = true;
        for (;;) {
            Step step = next_element(first);
            if (step == Step::Fault) {
                return false;
            }
            if (step == Step::End) {
                break;
            }
            Value item;
            if (!any(out ? &item : nullptr)) {
                return false;
            }
            if (out) {
                out->push_back(std::move(item));
            }
        }
        // leave() gives the level back before the closing bracket, so the budget limits nesting
        // depth, not the number of containers.
        leave();
        return end_list();
    }
    case '{': {
        if (!enter()) {
            return false;
        }
        if (out) {
            *out = Value::object();
        }
        bool first = true;
        std::string key;
        for (;;) {
            Step step = next_key(first, key);
            if (step == Step::Fault) {
                return false;
            }
            if (step == Step::End) {
                break;
            }
            Value item;
            if (!colon() || !any(out ? &item : nullptr)) {
                return false;
            }
            if (out) {
                (*out)[key] = std::move(item);
            }
        }
        leave();
        return end_object();
    }
    default:
        if (c == '-' || is_digit(c)) {
            return number(out);
        }
        return fail_at_peek("expected value");
    }
}

// The value at the cursor is read (so that its own faults come first) and
// then named in the message, which points at its last byte; an array or
// object is named without being read and the message points before it.
bool Cursor::invalid_type(std::string_view expected)
{
    int c = peek();
    std::string found;
    switch (c) {
    case 'n':
        if (!read_null()) {
            return false;
        }
        found = "null";
        break;
    case 't':
    case 'f': {
        bool flag = false;
        if (!read_bool(flag)) {
            return false;
        }
        found = flag ? "boolean `true`" : "boolean `false`";
        break;
    }
    case '"': {
        ++m_index;
        std::string text;
        if (!string_body(&text)) {
            return false;
        }
        found = "string " + quote_found(text);
        break;
    }
    case '[':
        found = "sequence";
        break;
    case '{':
        found = "map";
        break;
    default:
        if (c == '-' || is_digit(c)) {
            Value number_value;
            if (!number(&number_value)) {
                return false;
            }
            found = describe_number(number_value);
            break;
        }
        return fail_at_peek(c < 0 ? "EOF while parsing a value" : "expected value");
    }
    return fail("invalid type: " + found + ", expected " + std::string(expected));
}

bool Cursor::finish()
{
    if (peek() >= 0) {
        return fail_at_peek("trailing characters");
    }
    return true;
}

std::string struct_expectation(std::string_view name)
{
    return "struct " + std::string(name);
}

std::string length_expectation(std::string_view name, std::size_t count)
{
    // For example, ("Point", 2) gives "struct Point with 2 elements", and a count of 1 gives the
    // singular "element".
    return "struct " + std::string(name) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

std::string missing_field(std::string_view name)
{
    return "missing field `" + std::string(name) + "`";
}

std::string duplicate_field(std::string_view name)
{
    return "duplicate field `" + std::string(name) + "`";
}

std::string invalid_length(std::size_t index, std::string_view expectation)
{
    // With the expectation above this reads "invalid length 1, expected struct Point with 2
    // elements", the index being how many elements were found.
    return "invalid length " + std::to_string(index) + ", expected " + std::string(expectation);
}

}  // namespace detail

Result<Value> read_value(std::string_view text)
{
    detail::Cursor in(text);
    Value value;
    if (!in.read_any(value) || !in.finish()) {
        return fail(in.error());
    }
    return value;
}

}  // namespace vestral::json
