/*
 * Builds the desktop shell's configuration from the window's served files. content_security_policy
 * reads index.html to allow its inline scripts by SHA-256 hash, and reads config.js through
 * read_js_const to add the service and IP-lookup origins to connect-src. generate_app_context
 * computes that policy before moving the same lookup into the Context. The remaining functions
 * derive the webview data folder from data_dir and read two environment variables, one for the
 * registered identifier and one for automation.
 */
#include "main/app_context.h"

#include "backend/base/config.h"
#include "backend/security_service/device_config.h"
#include "backend/webhook/config_js.h"

#include "glib_own/ptr.h"
#include "shell/origin.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vestral {
namespace {

// The origin of a web address the page talks to, or none for anything that
// cannot stand in the policy as a source.
std::optional<std::string> web_origin(const std::string& address)
{
    // Only http and https origins are kept. Any other scheme, or an empty result from origin_of,
    // yields none, so the address never reaches connect-src.
    auto origin = shell::origin_of(address);
    if (origin && (origin->starts_with("http://") || origin->starts_with("https://"))) {
        return origin;
    }
    return std::nullopt;
}

// 'sha256-...' of each script element of the page that has no src.
std::vector<std::string> inline_script_hashes(std::string_view page)
{
    std::vector<std::string> hashes;
    std::size_t at = 0;
    // Each pass finds the next "<script" from where the previous element closed. For
    // `<script>a()</script>` the tag is "<script", the body is "a()", and the hash is taken over
    // those three bytes.
    while ((at = page.find("<script", at)) != std::string_view::npos) {
        const std::size_t tag_end = page.find('>', at);
        // An element without '>' or without "</script>" ends the scan; the hashes already found
        // are still returned.
        if (tag_end == std::string_view::npos) {
            break;
        }
        const std::size_t close = page.find("</script>", tag_end);
        if (close == std::string_view::npos) {
            break;
        }
        const std::string_view tag = page.substr(at, tag_end - at);
        // Elements whose tag contains " src=" are not hashed: their code comes from a file and
        // must pass under 'self'.
        if (tag.find(" src=") == std::string_view::npos) {
            // The body is every byte between '>' and "</script>", whitespace included, because a
            // single changed byte gives a different hash.
            const std::string_view body = page.substr(tag_end + 1, close - tag_end - 1);
            guint8 digest[32];
            // g_checksum_get_digest needs the buffer's length on entry; for SHA-256 it writes 32
            // bytes.
            gsize size = sizeof digest;
            const glib_own::Ptr<GChecksum> checksum(g_checksum_new(G_CHECKSUM_SHA256));
            g_checksum_update(checksum.get(), reinterpret_cast<const guchar*>(body.data()),
                              static_cast<gssize>(body.size()));
            g_checksum_get_digest(checksum.get(), digest, &size);
            const glib_own::Ptr<char> encoded(g_base64_encode(digest, size));
            // Each hash is wrapped in single quotes, which is how a CSP source expression is
            // written.
            hashes.push_back("'sha256-" + std::string(encoded.get()) + "'");
        }
        at = close;
    }
    return hashes;
}

}  // namespace

std::string content_security_policy(const shell::AssetLookup& files)
{
    std::string scripts = "'self'";
    // A lookup that tests false counts as having no files. The policy then keeps script-src 'self'
    // and connect-src 'self' plus the agent.
    const auto file = [&files](std::string_view key) { return files ? files(key) : std::nullopt; };
    if (auto page = file("/index.html")) {
        for (const std::string& hash : inline_script_hashes(*page)) {
            scripts += " " + hash;
        }
    }
    // The page talks to its own origin, the agent, the service and the IP lookup.
    std::vector<std::string> connect{"'self'", agent_origin()};
    // SITE_BASE and IP_LOOKUP_URL are read from config.js as it is served, so environment
    // overrides applied to the lookup are included too.
    if (auto config = file(k_config_js_key)) {
        for (const char* name : {"SITE_BASE", "IP_LOOKUP_URL"}) {
            if (auto address = read_js_const(*config, name)) {
                if (auto origin = web_origin(*address);
                    origin && std::find(connect.begin(), connect.end(), *origin) == connect.end()) {
                    connect.push_back(*origin);
                }
            }
        }
    }
    // Each source carries its own leading space, so "connect-src" needs no trailing one.
    std::string connect_sources;
    for (const std::string& source : connect) {
        connect_sources += " " + source;
    }
    return "default-src 'none'; script-src " + scripts + "; style-src 'self'; img-src 'self' data: blob:; connect-src" +
           connect_sources + "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

shell::Context generate_app_context(shell::AssetLookup assets)
{
    // The policy is computed first, while assets still holds the lookup, because the initializer
    // below moves it into the Context.
    std::string policy = content_security_policy(assets);
    return shell::Context{
        .identity = {.product_name = "Vestral",
                     .identifier = application_identifier(),
                     .version = k_app_version,
                     .package_name = "vestral",
                     .author = "Tarvik",
                     .description = "Vestral — клиентский агент"},
        .windows = {{.label = "main",
                     .title = "Vestral",
                     .url = "index.html",
                     .width = 960,
                     .height = 720,
                     // The page's own backgrounds of its light and dark themes.
                     .light_background = "#f3faf6",
                     .dark_background = "#0a1a1a"}},
        .app_manifest = {.name = "__app-acl__",
                         .permissions = {{.identifier = "allow-ob-login", .commands = {"ob_login"}},
                                         {.identifier = "allow-client-log", .commands = {"client_log"}}}},
        .capabilities = {{.identifier = "default",
                          .windows = {"main"},
                          .permissions = {"allow-ob-login", "allow-client-log", "core:default", "shell:default"},
                          .scope = shell::ContentScope::Local}},
        .assets = std::move(assets),
        .content_security_policy = std::move(policy),
        .languages = {"ru"},
    };
}

std::filesystem::path website_data_dir()
{
    std::filesystem::path data = data_dir();
    // With a trailing slash, such as "/a/data/", the path has no filename; dropping it gives
    // "/a/data", so the result is "/a/data-webview" rather than a folder inside the data
    // directory.
    if (!data.has_filename()) {
        data = data.parent_path();
    }
    return data.parent_path() / (data.filename().string() + "-webview");
}

std::string application_identifier()
{
    const char* value = std::getenv("VESTRAL_APPLICATION_ID");
    // An empty variable counts as unset and falls back to k_application_id.
    return value != nullptr && *value != '\0' ? std::string(value) : std::string(k_application_id);
}

bool automation_requested()
{
    const char* value = std::getenv("VESTRAL_AUTOMATION");
    // Only the exact text "1" turns automation on; "true" or "01" do not.
    return value != nullptr && std::string_view(value) == "1";
}

}  // namespace vestral
