#include "backend/security_service/base64.h"

#include <array>

namespace vestral {
namespace {

constexpr std::string_view k_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t k_not_a_symbol = 0xFF;

constexpr std::array<std::uint8_t, 256> make_symbol_values()
{
    std::array<std::uint8_t, 256> values{};
    values.fill(k_not_a_symbol);
    for (std::size_t i = 0; i < k_alphabet.size(); ++i) {
        values[static_cast<unsigned char>(k_alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return values;
}

constexpr auto k_symbol_values = make_symbol_values();

std::string invalid_symbol(std::size_t offset, unsigned char byte)
{
    return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += k_alphabet[(n >> 18) & 63];
        out += k_alphabet[(n >> 12) & 63];
        out += k_alphabet[(n >> 6) & 63];
        out += k_alphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t n = bytes[i] << 16;
        out += k_alphabet[(n >> 18) & 63];
        out += k_alphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += k_alphabet[(n >> 18) & 63];
        out += k_alphabet[(n >> 12) & 63];
        out += k_alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string base64_encode(std::string_view bytes)
{
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text)
{
    // The text is taken in groups of four. Every group but the last must be
    // four symbols of the alphabet; the last one (one to four bytes) may end
    // in "=", at its third and fourth places only. The first byte that breaks
    // this is reported as an invalid symbol, a "=" followed by a symbol as
    // the first "=" of that run.
    const auto is_symbol = [](char ch) { return k_symbol_values[static_cast<unsigned char>(ch)] != k_not_a_symbol; };
    const std::size_t size = text.size();
    const std::size_t rest = size % 4;
    // A length one past a group most often means a stray byte at the end,
    // such as a line feed: that byte is named first.
    if (rest == 1 && text.back() != '=' && !is_symbol(text.back())) {
        return fail(invalid_symbol(size - 1, static_cast<unsigned char>(text.back())));
    }
    const std::size_t last_group = size == 0 ? 0 : size - (rest == 0 ? 4 : rest);
    for (std::size_t i = 0; i < last_group; ++i) {
        if (!is_symbol(text[i])) {
            return fail(invalid_symbol(i, static_cast<unsigned char>(text[i])));
        }
    }
    std::size_t symbols = last_group;
    std::size_t padding = 0;
    for (std::size_t i = last_group; i < size; ++i) {
        const char ch = text[i];
        if (ch == '=') {
            if (i - last_group < 2) {
                return fail(invalid_symbol(i, '='));
            }
            ++padding;
            continue;
        }
        if (padding > 0) {
            return fail(invalid_symbol(symbols, '='));
        }
        if (!is_symbol(ch)) {
            return fail(invalid_symbol(i, static_cast<unsigned char>(ch)));
        }
        ++symbols;
    }
    const std::size_t tail = symbols - last_group;
    if (size > 0 && tail < 2) {
        return fail("Invalid input length: " + std::to_string(symbols));
    }
    if ((tail + padding) % 4 != 0) {
        return fail(std::string("Invalid padding"));
    }
    if (tail % 4 != 0) {
        // Two symbols carry one byte (4 bits left over), three carry two (2 bits).
        const std::size_t last = symbols - 1;
        const std::uint8_t unused_mask = tail == 2 ? 0x0F : 0x03;
        if ((k_symbol_values[static_cast<unsigned char>(text[last])] & unused_mask) != 0) {
            return fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[last])) +
                        ", offset " + std::to_string(last) + ".");
        }
    }

    std::vector<std::uint8_t> out;
    out.reserve(symbols / 4 * 3 + 2);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
        accumulator = (accumulator << 6) | k_symbol_values[static_cast<unsigned char>(text[i])];
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace vestral
