/*
 * Parses an address with GLib's GUri and rebuilds its origin as scheme, host and port. Anything
 * that fails to parse, carries user information, has an empty host or has a host character outside
 * the listed set gives none.
 */
#include "shell/origin.h"

#include "glib_own/ptr.h"

#include <glib.h>

namespace shell {

std::optional<std::string> origin_of(std::string_view address)
{
    const std::string text(address);
    const glib_own::Ptr<GUri> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
    if (!uri || g_uri_get_userinfo(uri.get()) != nullptr) {
        return std::nullopt;
    }
    const char* host = g_uri_get_host(uri.get());
    if (host == nullptr || *host == '\0' ||
        std::string_view(host).find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_:") != std::string_view::npos) {
        return std::nullopt;
    }
    const bool literal = std::string_view(host).find(':') != std::string_view::npos;
    // -1 means the address names no port; an explicit default port such as ":443" is kept.
    const int port = g_uri_get_port(uri.get());
    return std::string(g_uri_get_scheme(uri.get())) + "://" +
           (literal ? "[" + std::string(host) + "]" : std::string(host)) +
           (port != -1 ? ":" + std::to_string(port) : "");
}

}  // namespace shell
