/*
 * Finds and rewrites the double-quoted literal of an `export const NAME = "...";` line in a
 * script. js_const_literal locates it, read_js_const parses the literal as a JSON string, and
 * override_js_const splices in a JSON-encoded value. served_config_js applies that override to
 * SITE_BASE and then to IP_LOOKUP_URL.
 */
#include "backend/webhook/config_js.h"

#include <nlohmann/json.hpp>

namespace vestral {
namespace {

// The end of a double-quoted literal that opens at `open`, or npos.
std::size_t literal_end(std::string_view script, std::size_t open)
{
    for (std::size_t i = open + 1; i < script.size(); ++i) {
        // A backslash skips the next character, so an escaped quote does not close the literal; a
        // newline ends the search, so a literal must close on its own line.
        if (script[i] == '\\') {
            ++i;
        } else if (script[i] == '"') {
            return i;
        } else if (script[i] == '\n') {
            break;
        }
    }
    return std::string_view::npos;
}

struct Literal {
    std::size_t open;
    std::size_t close;
};

// Where the literal of the first whole `export const NAME = "...";` line
// opens and closes in a script.
std::optional<Literal> js_const_literal(std::string_view script, std::string_view name)
{
    const std::string head = "export const " + std::string(name) + " = ";
    std::size_t at = 0;
    while ((at = script.find(head, at)) != std::string_view::npos) {
        const bool line_start = at == 0 || script[at - 1] == '\n';
        const std::size_t open = at + head.size();
        if (line_start && open < script.size() && script[open] == '"') {
            if (const std::size_t close = literal_end(script, open); close != std::string_view::npos) {
                return Literal{open, close};
            }
        }
        // A match that is not at a line start, or whose literal never closes, is skipped, and the
        // search goes on past its head.
        at = open;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> read_js_const(std::string_view script, std::string_view name)
{
    const auto literal = js_const_literal(script, name);
    if (!literal) {
        return std::nullopt;
    }
    // Parsed without exceptions: a literal that JSON rejects, such as one with a \x escape, yields
    // a discarded value and so none.
    const auto value = nlohmann::json::parse(script.substr(literal->open, literal->close - literal->open + 1), nullptr,
                                             false);
    if (!value.is_string()) {
        return std::nullopt;
    }
    return value.get<std::string>();
}

std::string override_js_const(std::string_view script, std::string_view name, std::string_view value)
{
    const auto literal = js_const_literal(script, name);
    if (!literal) {
        return std::string(script);
    }
    // The replace handler writes invalid UTF-8 as U+FFFD instead of throwing, and non-ASCII text
    // stays unescaped.
    const std::string text = nlohmann::json(std::string(value))
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return std::string(script.substr(0, literal->open)) + text + std::string(script.substr(literal->close + 1));
}

std::string served_config_js(std::string_view script, const Endpoints& table)
{
    std::string served = override_js_const(script, "SITE_BASE", table.service_url);
    return override_js_const(served, "IP_LOOKUP_URL", table.ip_lookup_url);
}

}  // namespace vestral
