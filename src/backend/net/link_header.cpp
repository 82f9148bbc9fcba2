/*
 * Finds, among an answer's Link header fields, the first link target whose rel parameter lists a
 * given relation type. link_target walks the fields named Link (case-blind), and find_in_field
 * reads each comma-separated "<target>" with its ";name=value" parameters. It relies on
 * read_parameter_value for quoted or bare values and on has_relation to split a rel value at
 * blanks. Each reader takes the rest of the text by reference and removes what it consumed, so the
 * next one starts where it stopped. A field that breaks the grammar yields nothing from the fault
 * on, and the search moves to the next field.
 */
#include "backend/net/link_header.h"

#include "backend/base/text.h"

#include <algorithm>

namespace vestral::net {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

void skip_blanks(std::string_view& rest)
{
    while (!rest.empty() && is_blank(rest.front())) {
        rest.remove_prefix(1);
    }
}

// A quoted string (its escapes undone) or a token, up to the next ";" or ",".
std::optional<std::string> read_parameter_value(std::string_view& rest)
{
    std::string value;
    // A bare token ends at the next ";" or "," or at the end, with trailing blanks dropped; for 'a
    // b ;x' the value is "a b" and rest is left at ";x" for the caller.
    if (!rest.starts_with('"')) {
        const auto end = rest.find_first_of(";,");
        std::string_view token = rest.substr(0, end);
        while (!token.empty() && is_blank(token.back())) {
            token.remove_suffix(1);
        }
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        return std::string(token);
    }
    rest.remove_prefix(1);
    while (!rest.empty()) {
        const char c = rest.front();
        rest.remove_prefix(1);
        if (c == '"') {
            return value;
        }
        if (c == '\\') {
            // A backslash at the very end leaves the escape unfinished; that, like a missing
            // closing quote, makes the value unreadable.
            if (rest.empty()) {
                return std::nullopt;
            }
            value += rest.front();
            rest.remove_prefix(1);
        } else {
            value += c;
        }
    }
    return std::nullopt;
}

bool has_relation(std::string_view types, std::string_view rel)
{
    while (!types.empty()) {
        const auto end = std::find_if(types.begin(), types.end(), is_blank);
        const std::string_view type(types.begin(), end);
        // The empty check covers leading blanks: an empty piece removes nothing and skip_blanks
        // moves past them. With "prev NEXT" and rel "next", the second piece matches.
        if (!type.empty() && text::equals_ascii_case_blind(type, rel)) {
            return true;
        }
        types.remove_prefix(type.size());
        skip_blanks(types);
    }
    return false;
}

// The links of one field value, the first with `rel` given back.
std::optional<std::string> find_in_field(std::string_view rest, std::string_view rel)
{
    for (;;) {
        // Commas and blanks between links are skipped, so empty list elements such as ", ,<a>" are
        // passed over.
        while (!rest.empty() && (is_blank(rest.front()) || rest.front() == ',')) {
            rest.remove_prefix(1);
        }
        if (!rest.starts_with('<')) {
            return std::nullopt;
        }
        const auto close = rest.find('>');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        // The target is everything between "<" and the first ">", kept as written.
        const std::string_view target = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        bool wanted = false;
        for (;;) {
            skip_blanks(rest);
            if (!rest.starts_with(';')) {
                break;
            }
            rest.remove_prefix(1);
            skip_blanks(rest);
            const auto name_end = rest.find_first_of("=;,");
            std::string_view name = rest.substr(0, name_end);
            while (!name.empty() && is_blank(name.back())) {
                name.remove_suffix(1);
            }
            rest.remove_prefix(name_end == std::string_view::npos ? rest.size() : name_end);
            // A parameter without "=" is skipped, and reading goes on at the next ";".
            if (!rest.starts_with('=')) {
                continue;
            }
            rest.remove_prefix(1);
            skip_blanks(rest);
            const auto value = read_parameter_value(rest);
            if (!value) {
                return std::nullopt;
            }
            // Parameters are still read after a match so that rest ends past this link's
            // parameters; an unreadable later value still returns none.
            wanted = wanted || (text::equals_ascii_case_blind(name, "rel") && has_relation(*value, rel));
        }
        if (wanted) {
            return std::string(target);
        }
        // After the parameters only a comma may follow; anything else ends the field.
        if (!rest.starts_with(',')) {
            return std::nullopt;
        }
    }
}

}  // namespace

std::optional<std::string> link_target(const std::vector<Header>& headers, std::string_view rel)
{
    for (const Header& header : headers) {
        if (!text::equals_ascii_case_blind(header.name, "Link")) {
            continue;
        }
        // The first field that yields a match wins; otherwise later Link fields are tried in
        // order.
        if (auto found = find_in_field(header.value, rel)) {
            return found;
        }
    }
    return std::nullopt;
}

}  // namespace vestral::net
