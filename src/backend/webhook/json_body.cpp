/*
 * Decides whether a Content-Type names JSON by parsing it as a media type: a type and subtype
 * token, then semicolon-separated parameters whose values are tokens or quoted strings. Tokens
 * come back lowercased, so the final comparison ignores case. Any syntax error refuses the header,
 * and an absent header is accepted.
 */
#include "backend/webhook/json_body.h"

#include <string>

namespace vestral {
namespace {

bool is_token_char(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    // Besides letters and digits, these punctuation marks are the token characters of HTTP.
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

void skip_blanks(std::string_view& text)
{
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
}

std::string take_token(std::string_view& text)
{
    // Stops at the first non-token character and may return an empty token, which every caller
    // treats as a syntax error.
    std::size_t length = 0;
    while (length < text.size() && is_token_char(text[length])) {
        ++length;
    }
    std::string token(text.substr(0, length));
    text.remove_prefix(length);
    for (char& c : token) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return token;
}

// A quoted parameter value: escapes allowed, the closing quote required.
bool skip_quoted(std::string_view& text)
{
    // The caller has seen the opening '"'. A backslash skips the next character, so \" does not
    // close the string; a trailing backslash or a missing closing quote fails.
    text.remove_prefix(1);
    while (!text.empty()) {
        const char c = text.front();
        text.remove_prefix(1);
        if (c == '"') {
            return true;
        }
        if (c == '\\') {
            if (text.empty()) {
                return false;
            }
            text.remove_prefix(1);
        }
    }
    return false;
}

// type "/" subtype *( OWS ";" [ OWS name "=" ( token / quoted-string ) ] ):
// a parameter may be empty, as in "application/json;;charset=utf-8".
bool parse_json_media_type(std::string_view text)
{
    skip_blanks(text);
    const std::string type = take_token(text);
    if (type.empty() || text.empty() || text.front() != '/') {
        return false;
    }
    text.remove_prefix(1);
    const std::string subtype = take_token(text);
    if (subtype.empty()) {
        return false;
    }
    skip_blanks(text);
    while (!text.empty()) {
        if (text.front() != ';') {
            return false;
        }
        text.remove_prefix(1);
        skip_blanks(text);
        // A trailing ";" with nothing after it is accepted, as in "application/json;".
        if (text.empty()) {
            break;
        }
        if (text.front() == ';') {
            continue;
        }
        // Parameter names are not checked against any list; any token followed by '=' is taken.
        if (take_token(text).empty() || text.empty() || text.front() != '=') {
            return false;
        }
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '"') {
            if (!skip_quoted(text)) {
                return false;
            }
        } else if (take_token(text).empty()) {
            return false;
        }
        skip_blanks(text);
    }
    // Reached only when the whole text parsed: "Application/JSON; charset=UTF-8" passes,
    // "application/json; charset" already failed at the missing '=', and "text/json" fails here.
    return type == "application" && subtype == "json";
}

}  // namespace

bool json_content_type_accepted(std::optional<std::string_view> content_type)
{
    return !content_type || parse_json_media_type(*content_type);
}

}  // namespace vestral
