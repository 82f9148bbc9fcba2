#include "shell/scheme.h"

#include <webkit2/webkit2.h>

#include <array>
#include <memory>
#include <utility>

namespace shell {
namespace {

struct TypeByExtension {
    std::string_view extension;
    std::string_view content_type;
};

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


struct GErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};

void finish_not_found(WebKitURISchemeRequest* request, const char* what)
{
    std::unique_ptr<GError, GErrorDeleter> error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", what));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

void scheme_request_cb(WebKitURISchemeRequest* request, gpointer data)
{
    const auto* assets = static_cast<const AssetLookup*>(data);
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    if (uri == nullptr) {
        finish_not_found(request, "malformed address");
        return;
    }
    const char* host = g_uri_get_host(uri);
    const bool own_host = host != nullptr && std::string_view(host) == "localhost";
    const std::string path = g_uri_get_path(uri);
    g_uri_unref(uri);
    if (!own_host) {
        finish_not_found(request, "unknown host");
        return;
    }

    auto served = resolve_asset(path, *assets);
    if (!served) {
        finish_not_found(request, "no such file");
        return;
    }
    auto* content = new std::string(std::move(served->content));
    GBytes* bytes = g_bytes_new_with_free_func(content->data(), content->size(),
                                               [](gpointer text) { delete static_cast<std::string*>(text); }, content);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    // The page reads the type from the headers too (fetch's reply.headers).
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", served->content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

std::string content_type_for(std::string_view key)
{
    const auto slash = key.rfind('/');
    const auto dot = key.rfind('.');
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
    std::string base(path.empty() ? "/" : path);
    if (base.front() != '/') {
        base.insert(base.begin(), '/');
    }
    std::string folder = base;
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    const std::string candidates[] = {base, base + ".html", folder == "/" ? std::string(k_root_page) : folder + "/index.html",
                                      std::string(k_root_page)};
    for (const std::string& key : candidates) {
        if (auto content = assets(key)) {
            return ServedFile{.key = key, .content_type = content_type_for(key), .content = std::move(*content)};
        }
    }
    return std::nullopt;
}

void register_scheme(WebKitWebContext* context, const AssetLookup* assets)
{
    webkit_web_context_register_uri_scheme(context, std::string(k_scheme).c_str(), scheme_request_cb,
                                           const_cast<AssetLookup*>(assets), nullptr);
    // A secure scheme makes the page a secure context, so Web Crypto works in it.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          std::string(k_scheme).c_str());
}

}  // namespace shell
