/*
 * Reads and rewrites string constants of a JavaScript module by searching its text, not by parsing
 * it. js_const_literal finds the first `export const NAME = "` at a line start whose literal
 * closes on that same line. read_js_const decodes that literal as JSON, and override_js_const
 * splices a JSON-encoded value into its place. with_config_overrides wraps an asset lookup so that
 * only "/config.js" is rewritten, using the addresses from the environment.
 */
#include "main/config_js.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <utility>

namespace vestral {
namespace {

std::optional<std::string> env_text(const char* name)
{
    const char* value = std::getenv(name);
    // An empty variable is treated the same as an unset one.
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

// The end of a double-quoted literal that opens at `open`, or npos.
std::size_t literal_end(std::string_view script, std::size_t open)
{
    // A backslash skips the next character, so \" does not close the literal. A newline before the
    // closing quote means no single-line literal, and npos is returned.
    for (std::size_t i = open + 1; i < script.size(); ++i) {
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
        // The head must start a line, so text such as "xexport const NAME = " does not match.
        const bool line_start = at == 0 || script[at - 1] == '\n';
        const std::size_t open = at + head.size();
        // The value must begin with a double quote; single-quoted and template literals are not
        // matched.
        if (line_start && open < script.size() && script[open] == '"') {
            if (const std::size_t close = literal_end(script, open); close != std::string_view::npos) {
                return Literal{open, close};
            }
        }
        // The search resumes past this head, so a later line can still match.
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
    // The slice includes both quotes, so a literal written as "a\"b" parses to a"b. With
    // exceptions off, a malformed literal parses to a non-string and gives none.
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
    // The error handler replaces invalid UTF-8 instead of throwing. Quoting and escaping keep the
    // value a single literal on its line, since a newline becomes \n.
    const std::string text = nlohmann::json(std::string(value))
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Everything before the opening quote and after the closing quote is kept, including the
    // trailing ";".
    return std::string(script.substr(0, literal->open)) + text + std::string(script.substr(literal->close + 1));
}

ConfigOverrides ConfigOverrides::from_environment()
{
    return ConfigOverrides{.service_url = env_text("VESTRAL_SERVICE_URL"),
                           .ip_lookup_url = env_text("VESTRAL_IP_LOOKUP_URL")};
}

shell::AssetLookup with_config_overrides(shell::AssetLookup base, ConfigOverrides overrides)
{
    // With no overrides, the base lookup is returned as it is, without a wrapper.
    if (!overrides.service_url && !overrides.ip_lookup_url) {
        return base;
    }
    return [base = std::move(base), overrides = std::move(overrides)](std::string_view key) -> std::optional<std::string> {
        auto content = base(key);
        // Other keys, and a config.js the base lookup does not have, pass through untouched.
        if (!content || key != "/config.js") {
            return content;
        }
        if (overrides.service_url) {
            *content = override_js_const(*content, "SITE_BASE", *overrides.service_url);
        }
        if (overrides.ip_lookup_url) {
            *content = override_js_const(*content, "IP_LOOKUP_URL", *overrides.ip_lookup_url);
        }
        return content;
    };
}

}  // namespace vestral
