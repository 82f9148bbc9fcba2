/*
 * Encodes bytes as standard base64 with "=" padding and decodes it strictly. A 256-entry table
 * built at compile time maps each byte to its symbol value, or to a marker for bytes outside the
 * alphabet. The decoder uses that table to find where the symbols end, to check the padding and
 * the spare bits of the last symbol, and then to turn symbols back into bytes through a bit
 * accumulator. Faults come back as Result errors that name the byte and its offset.
 */
#include "backend/security_service/base64.h"

#include <array>

namespace vestral {
namespace {

constexpr std::string_view k_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Symbol values run 0 to 63, so 0xFF can never be mistaken for one.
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
    // Each started group of three bytes gives four characters; 5 bytes reserve (5+2)/3*4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form one 24-bit number that is cut into four 6-bit indices: 0x4D 0x61 0x6E
        // gives 19, 22, 5, 46, that is "TWFu".
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += k_alphabet[(n >> 18) & 63];
        out += k_alphabet[(n >> 12) & 63];
        out += k_alphabet[(n >> 6) & 63];
        out += k_alphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One leftover byte fills two symbols and takes "=="; two leftover bytes fill three symbols
    // and take "=".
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
    // The symbols run up to the first byte outside the alphabet. That byte
    // must be "=", and everything after it "=" too: padding is only allowed
    // at the very end, so a "=" followed by anything else is itself invalid.
    std::size_t symbols = 0;
    while (symbols < text.size() &&
           k_symbol_values[static_cast<unsigned char>(text[symbols])] != k_not_a_symbol) {
        ++symbols;
    }
    if (symbols < text.size()) {
        const auto first = static_cast<unsigned char>(text[symbols]);
        if (first != '=') {
            return fail(invalid_symbol(symbols, first));
        }
        for (std::size_t i = symbols + 1; i < text.size(); ++i) {
            if (text[i] != '=') {
                const auto byte = static_cast<unsigned char>(text[i]);
                // When an alphabet symbol follows a "=", the fault is reported at the first "=",
                // because padding in the middle is the error; any other byte is reported at its
                // own offset.
                return fail(k_symbol_values[byte] != k_not_a_symbol ? invalid_symbol(symbols, first)
                                                                    : invalid_symbol(i, byte));
            }
        }
    }
    const std::size_t padding = text.size() - symbols;
    const std::size_t tail = symbols % 4;
    // A single symbol in the last group holds only 6 bits, which is not enough for a byte.
    if (tail == 1) {
        return fail("Invalid input length: " + std::to_string(symbols));
    }
    // Padding must complete the last group of four: "QQ=" has tail 2 and padding 1, but needs 2,
    // so it fails.
    if (padding != (4 - tail) % 4) {
        return fail(std::string("Invalid padding"));
    }
    if (tail != 0) {
        // Two symbols carry one byte (4 bits left over), three carry two (2 bits).
        const std::size_t last = symbols - 1;
        const std::uint8_t unused_mask = tail == 2 ? 0x0F : 0x03;
        // Spare bits that are not zero would let two texts decode to the same bytes: "QQ==" gives
        // 0x41, while "QR==" is refused.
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
        // Each symbol adds 6 bits. Once 8 or more are held, the top 8 unread bits become the next
        // byte. The bits still unread at the end are the spare bits checked above.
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
