/*
 * Serves the embedded UI files to WebKit under the shell's own scheme. register_scheme gives
 * WebKit a heap copy of the SchemeContent and a callback. Each request then runs scheme_request_cb
 * → finish → answer_request → serve → resolve_asset, which finds the path through the AssetLookup
 * and picks a content type by extension. A 404 reply ends the request as a not-found error, while
 * 200 and 500 replies become a full response with Content-Type and, when set, the
 * Content-Security-Policy header.
 */
#include "scheme.h"

#include "guard.h"

#include "glib_own/ptr.h"

#include <webkit2/webkit2.h>

#include <array>
#include <memory>
#include <span>
#include <utility>

namespace shell {
namespace {

// The same list as the agent's UI files: a page served from either place
// gets the same types.
constexpr std::array k_content_types{
    TypeByExtension{".html", "text/html"},
    TypeByExtension{".htm", "text/html"},
    TypeByExtension{".css", "text/css"},
    TypeByExtension{".js", "text/javascript"},
    TypeByExtension{".mjs", "text/javascript"},
    TypeByExtension{".json", "application/json"},
    TypeByExtension{".png", "image/png"},
    TypeByExtension{".jpg", "image/jpeg"},
    TypeByExtension{".jpeg", "image/jpeg"},
    TypeByExtension{".gif", "image/gif"},
    TypeByExtension{".svg", "image/svg+xml"},
    TypeByExtension{".ico", "image/x-icon"},
    TypeByExtension{".webp", "image/webp"},
    TypeByExtension{".woff2", "font/woff2"},
};

constexpr std::string_view k_root_page = "/index.html";

SchemeReply text_reply(unsigned status, std::string text)
{
    return SchemeReply{.status = status, .content_type = "text/plain", .content = std::move(text)};
}

// Parses the whole address so that only the host localhost is served. Another host, or an address
// GUri cannot parse, gets a 404 text reply, as does a path for which even the root page is
// missing.
SchemeReply serve(std::string_view address, const AssetLookup& assets)
{
    const glib_own::Ptr<GUri> uri(g_uri_parse(std::string(address).c_str(), G_URI_FLAGS_NONE, nullptr));
    if (!uri) {
        return text_reply(404, "malformed address");
    }
    const char* host = g_uri_get_host(uri.get());
    if (host == nullptr || std::string_view(host) != "localhost") {
        return text_reply(404, "unknown host");
    }
    auto served = resolve_asset(g_uri_get_path(uri.get()), assets);
    if (!served) {
        return text_reply(404, "no such file");
    }
    return SchemeReply{
        .status = 200, .content_type = std::move(served->content_type), .content = std::move(served->content)};
}

void finish(WebKitURISchemeRequest* request, const SchemeContent* config)
{
    SchemeReply reply = answer_request(webkit_uri_scheme_request_get_uri(request), config->assets);
    if (reply.status == 404) {
        const glib_own::Ptr<GError> error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", reply.content.c_str()));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    // The reply text moves to the heap so GBytes can point at its buffer. The free function
    // deletes the string when the last reference to the bytes goes, which the stream and response
    // may hold after this function returns.
    auto* content = new std::string(std::move(reply.content));
    const glib_own::Ptr<GBytes> bytes(g_bytes_new_with_free_func(
        content->data(), content->size(), [](gpointer text) { delete static_cast<std::string*>(text); }, content));
    const glib_own::ObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    const glib_own::ObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
    webkit_uri_scheme_response_set_status(response.get(), reply.status,
                                          reply.status == 200 ? "OK" : "Internal Server Error");
    webkit_uri_scheme_response_set_content_type(response.get(), reply.content_type.c_str());
    // The page reads the type from the headers too (fetch's reply.headers).
    // The response takes the headers over.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", reply.content_type.c_str());
    if (!config->content_security_policy.empty()) {
        soup_message_headers_replace(headers, "Content-Security-Policy", config->content_security_policy.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void scheme_request_cb(WebKitURISchemeRequest* request, gpointer data)
{
    // If finish throws, the request is still ended here with a generic failure, so the page always
    // gets an answer.
    if (!guarded("the shell scheme's request callback",
                 [&] { finish(request, static_cast<const SchemeContent*>(data)); })) {
        const glib_own::Ptr<GError> error(g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "the file could not be served"));
        webkit_uri_scheme_request_finish_error(request, error.get());
    }
}

}  // namespace

std::span<const TypeByExtension> known_content_types()
{
    return k_content_types;
}

std::string content_type_for(std::string_view key)
{
    const auto slash = key.rfind('/');
    const auto dot = key.rfind('.');
    // The extension counts only when the last dot comes after the last slash. "/app.JS" gives
    // ".JS", which matches ".js" case-insensitively and yields text/javascript. "/v1.2/readme" has
    // its dot before the slash and gets text/plain, as do unknown extensions and keys with no dot.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        const std::string_view extension = key.substr(dot);
        for (const auto& entry : k_content_types) {
            if (g_ascii_strcasecmp(std::string(extension).c_str(), std::string(entry.extension).c_str()) == 0) {
                return std::string(entry.content_type);
            }
        }
    }
    return "text/plain";
}

std::optional<ServedFile> resolve_asset(std::string_view path, const AssetLookup& assets)
{
    // An empty path stands for the root, and a missing leading slash is added, so every key starts
    // with "/".
    std::string base(path.empty() ? "/" : path);
    if (base.front() != '/') {
        base.insert(base.begin(), '/');
    }
    // Trailing slashes are dropped but a lone "/" is kept, so "/docs/" gives "/docs" and the index
    // candidate "/docs/index.html", while "/" goes straight to the root page.
    std::string folder = base;
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    // For "/about" the lookups are "/about", "/about.html", "/about/index.html", then
    // "/index.html". The first hit wins, and the key that hit, not the requested path, decides the
    // content type. For "/" the last two candidates are the same key.
    const std::string candidates[] = {base, base + ".html", folder == "/" ? std::string(k_root_page) : folder + "/index.html",
                                      std::string(k_root_page)};
    for (const std::string& key : candidates) {
        if (auto content = assets(key)) {
            return ServedFile{.key = key, .content_type = content_type_for(key), .content = std::move(*content)};
        }
    }
    return std::nullopt;
}

SchemeReply answer_request(std::string_view uri, const AssetLookup& assets)
{
    SchemeReply reply;
    // An exception from the lookup or the URI handling inside serve becomes a 500 text reply. The
    // default-constructed reply is returned only after serve has assigned it.
    if (!guarded("the shell scheme's request callback", [&] { reply = serve(uri, assets); })) {
        return text_reply(500, "the file could not be read");
    }
    return reply;
}

void register_scheme(WebKitWebContext* context, SchemeContent content)
{
    // WebKit owns the heap copy and deletes it through the destroy function when the registration
    // goes with the context.
    webkit_web_context_register_uri_scheme(context, std::string(k_scheme).c_str(), scheme_request_cb,
                                           new SchemeContent(std::move(content)),
                                           [](gpointer data) { delete static_cast<SchemeContent*>(data); });
    // A secure scheme makes the page a secure context, so Web Crypto works in it.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          std::string(k_scheme).c_str());
}

}  // namespace shell
