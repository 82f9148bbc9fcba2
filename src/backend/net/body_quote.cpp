/*
 * Cuts long outside answers for error texts, keeping whole UTF-8 characters and noting the full
 * byte count.
 */
#include "backend/net/body_quote.h"

#include "backend/base/text.h"

namespace vestral::net {

std::string quote_body(std::string_view body)
{
    if (body.size() <= k_body_quote_bytes) {
        return std::string(body);
    }
    std::string quoted(text::prefix_bytes(body, k_body_quote_bytes));
    quoted += "… (" + std::to_string(body.size()) + " bytes in all)";
    return quoted;
}

}  // namespace vestral::net
