/*
 * Screens requests to the agent by Host and Origin. host_allowed accepts a single Host naming the
 * loopback address or localhost. check_cross_origin passes requests that have no Origin or come
 * from the agent's own origin, answers preflights, and refuses every origin other than the shell's
 * with a 403. It flags shell requests so that allow_cross_origin can add the header their reply
 * needs.
 */
#include "backend/webhook/cross_origin.h"

#include "backend/base/config.h"

#include <array>
#include <string>
#include <string_view>

namespace vestral {
namespace {

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower_ascii(std::string_view value)
{
    std::string out(value);
    for (char& c : out) {
        c = ascii_lower(c);
    }
    return out;
}

std::string_view trim_blanks(std::string_view value)
{
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    return value;
}

AgentReply forbidden(std::string_view detail)
{
    return text_reply(403, "CORS request forbidden: " + std::string(detail));
}

// Only these three methods are granted in a preflight, matching the Allow-Methods header sent
// back.
bool method_allowed(std::string_view method)
{
    return method == "GET" || method == "POST" || method == "DELETE";
}

bool headers_allowed(std::string_view list)
{
    // Every comma-separated name must be content-type, compared without ASCII case: "Content-Type"
    // passes, while "content-type, x-a", an empty value or a trailing comma fail.
    while (true) {
        const auto comma = list.find(',');
        const auto name = trim_blanks(list.substr(0, comma));
        if (lower_ascii(name) != "content-type") {
            return false;
        }
        if (comma == std::string_view::npos) {
            return true;
        }
        list.remove_prefix(comma + 1);
    }
}

AgentReply preflight(const AgentRequest& request)
{
    if (request.header("Origin") != std::string_view(k_shell_origin)) {
        return forbidden("origin not allowed");
    }
    const auto method = request.header("Access-Control-Request-Method");
    if (!method || !method_allowed(*method)) {
        return forbidden("request-method not allowed");
    }
    // An absent header list is allowed; only a listed name outside the set is refused.
    if (const auto names = request.header("Access-Control-Request-Headers"); names && !headers_allowed(*names)) {
        return forbidden("header not allowed");
    }
    AgentReply reply = empty_reply(200);
    reply.headers.emplace_back("Access-Control-Allow-Origin", k_shell_origin);
    reply.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, DELETE");
    reply.headers.emplace_back("Access-Control-Allow-Headers", "content-type");
    return reply;
}

}  // namespace

bool host_allowed(const AgentRequest& request, std::uint16_t port)
{
    // Zero or repeated Host headers are refused outright.
    if (request.header_count("Host") != 1) {
        return false;
    }
    // The value is trimmed and lowercased, so "LOCALHOST:8080" passes for port 8080.
    const std::string host = lower_ascii(trim_blanks(*request.header("Host")));
    const std::string with_port = ":" + std::to_string(port);
    const std::array<std::string, 4> allowed = {"127.0.0.1" + with_port, "localhost" + with_port, "127.0.0.1",
                                                "localhost"};
    for (const auto& name : allowed) {
        if (host == name) {
            return true;
        }
    }
    return false;
}

CrossOriginDecision check_cross_origin(const AgentRequest& request, std::uint16_t port)
{
    const auto origin = request.header("Origin");
    if (!origin) {
        return {};
    }
    // A same-origin request needs no CORS headers and passes as not cross-origin.
    if (*origin == agent_origin(port)) {
        return {};
    }
    // The preflight runs before the origin test and refuses foreign origins itself.
    if (request.method == "OPTIONS") {
        return {.answer = preflight(request), .cross_origin = false};
    }
    if (*origin != k_shell_origin) {
        return {.answer = forbidden("origin not allowed"), .cross_origin = false};
    }
    return {.answer = std::nullopt, .cross_origin = true};
}

void allow_cross_origin(AgentReply& reply)
{
    reply.headers.emplace_back("Access-Control-Allow-Origin", k_shell_origin);
}

}  // namespace vestral
