/*
 * Implements the shell plugin, which opens external addresses with the desktop's default handler.
 * The injected page script turns clicks on target=_blank links into calls of the page API, which
 * sends plugin:shell|open with the address. handle accepts only that command and reads the path
 * argument. It then runs check and asks GTK to show the address on the calling window. check
 * tests, in order: valid UTF-8, no control or space characters, a k_pattern match, and a GUri
 * scheme equal to the one the pattern matched. For http and https it also requires no user part
 * and a plain host.
 */
#include "shell/url_opener.h"

#include "window_handle.h"

#include "glib_own/ptr.h"

#include <gtk/gtk.h>

#include <memory>
#include <regex>

namespace shell::url_opener {
namespace {

// Links that leave the window: a click on an <a target="_blank"> (or on an
// element inside one) with one of these schemes goes to the plugin instead.
constexpr const char* k_click_watcher = R"JS((function () {
  "use strict";
  const schemes = ["http://", "https://", "mailto:", "tel:"];
  document.addEventListener("click", function (event) {
    if (event.defaultPrevented || !(event.target instanceof Element)) {
      return;
    }
    const link = event.target.closest("a");
    if (!link || !link.getAttribute("href") || link.target !== "_blank") {
      return;
    }
    const address = link.href;
    if (!schemes.some((scheme) => address.startsWith(scheme))) {
      return;
    }
    event.preventDefault();
    window.__SHELL__.shell.open(address).catch(() => {});
  });
})();
)JS";

// Called with the bridge's invoke function. The returned object's open sends the address as the
// path argument that handle reads.
constexpr const char* k_page_api = "(invoke) => ({ open: (path) => invoke(\"plugin:shell|open\", { path }) })";

// Also rejects format characters such as zero-width and direction marks, and the Unicode line and
// paragraph separators, none of which are visible in a displayed address.
bool is_control_or_space(gunichar c)
{
    return g_unichar_iscntrl(c) || g_unichar_isspace(c) || g_unichar_type(c) == G_UNICODE_FORMAT ||
           g_unichar_type(c) == G_UNICODE_LINE_SEPARATOR || g_unichar_type(c) == G_UNICODE_PARAGRAPH_SEPARATOR;
}

// A DNS name, an IPv4 address, or an IPv6 literal (GUri drops its brackets).
bool plain_host(std::string_view host)
{
    if (host.empty()) {
        return false;
    }
    // A colon can only come from an IPv6 literal here, and its dots allow an embedded IPv4 tail.
    // Other hosts may hold only ASCII letters, digits, dots, hyphens and underscores, so a
    // percent-encoded or non-ASCII host fails.
    if (host.find(':') != std::string_view::npos) {
        return host.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
    }
    return host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") ==
           std::string_view::npos;
}

void handle(const PluginCall& call)
{
    const Resolver& resolver = call.invoke.resolver;
    if (call.command != "open") {
        resolver.reject("command plugin:shell|" + call.command + " not found");
        return;
    }
    auto path = call.invoke.string_arg("path");
    if (!path) {
        resolver.reject(path.error());
        return;
    }
    if (auto safe = check(*path); !safe) {
        resolver.reject(safe.error());
        return;
    }
    // GTK fills the error only on failure. The Ptr then takes it over so its message can be
    // reported and freed.
    GError* raw_error = nullptr;
    if (!gtk_show_uri_on_window(gtk_window_of(call.window), path->c_str(), GDK_CURRENT_TIME, &raw_error)) {
        const glib_own::Ptr<GError> error(raw_error);
        resolver.reject(std::string("cannot open the address: ") + (error ? error->message : "unknown error"));
        return;
    }
    resolver.resolve(nullptr);
}

}  // namespace

std::expected<void, std::string> check(std::string_view address)
{
    const std::string text(address);
    // Validity is checked first because g_utf8_next_char and g_utf8_get_char below assume valid
    // UTF-8.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        return std::unexpected(std::string("the address is not valid UTF-8"));
    }
    for (const char* at = text.c_str(); *at != '\0'; at = g_utf8_next_char(at)) {
        if (is_control_or_space(g_utf8_get_char(at))) {
            return std::unexpected(std::string("the address holds a control character or white space"));
        }
    }
    // Compiled once, on first use. Because the pattern starts with ^, regex_search only matches at
    // the start of the address.
    static const std::regex pattern(std::string(k_pattern), std::regex::ECMAScript);
    std::smatch matched;
    if (!std::regex_search(text, matched, pattern)) {
        return std::unexpected("the address does not match the allowed pattern " + std::string(k_pattern));
    }
    GError* raw_error = nullptr;
    const glib_own::Ptr<GUri> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &raw_error));
    const glib_own::Ptr<GError> error(raw_error);
    if (!uri) {
        return std::unexpected(std::string("the address is not a valid URL: ") + (error ? error->message : ""));
    }
    // The pattern's scheme is what its first group starts with.
    const std::string allowed_scheme = matched[1].str().substr(0, matched[1].str().find(':'));
    const std::string scheme = g_uri_get_scheme(uri.get());
    if (scheme != allowed_scheme) {
        return std::unexpected("the address's scheme " + scheme + " is not the pattern's " + allowed_scheme);
    }
    // Only web addresses get the host tests; mailto and tel addresses are not checked further.
    if (scheme == "http" || scheme == "https") {
        if (g_uri_get_userinfo(uri.get()) != nullptr) {
            return std::unexpected(std::string("the address names a user before its host"));
        }
        const char* host = g_uri_get_host(uri.get());
        if (host == nullptr || !plain_host(host)) {
            return std::unexpected(std::string("the address does not name its host plainly"));
        }
    }
    return {};
}

Plugin init()
{
    return Plugin{
        .name = "shell",
        .page_api = k_page_api,
        .page_script = k_click_watcher,
        .permissions = {Permission{.identifier = "default", .commands = {"open"}},
                        Permission{.identifier = "allow-open", .commands = {"open"}}},
        .handle = handle,
    };
}

}  // namespace shell::url_opener
