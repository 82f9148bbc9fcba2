/*
 * Builds an application/x-www-form-urlencoded body from name and value pairs, kept in the given
 * order and joined by '&'.
 */
#include "backend/net/form_encode.h"

#include <string_view>

namespace vestral::net {

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields)
{
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string out;
    auto encode = [&out](std::string_view text) {
        for (unsigned char c : text) {
            // Letters, digits and * - . _ pass unchanged; any other byte, each byte of a multibyte
            // character included, becomes %XX.
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                c == '.' || c == '_') {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                // A space becomes '+' rather than %20.
                out += '+';
            } else {
                out += '%';
                // High half of the byte first, upper-case hex: '&' (0x26) gives %26.
                out += k_hex[c >> 4];
                out += k_hex[c & 0x0F];
            }
        }
    };
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            out += '&';
        }
        encode(fields[i].first);
        out += '=';
        encode(fields[i].second);
    }
    return out;
}

}  // namespace vestral::net
