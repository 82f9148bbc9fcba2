#pragma once

#include "shell/config.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

namespace shell {

struct ServedFile {
    std::string key;
    std::string content_type;
    std::string content;
};

struct TypeByExtension {
    std::string_view extension;  // with its dot, in lower case
    std::string_view content_type;
};

// The extensions the shell knows a content type of.
std::span<const TypeByExtension> known_content_types();

// The content type by the key's extension, case ignored; text/plain when it
// is not known.
std::string content_type_for(std::string_view key);

// The embedded file a request path gets: the path itself, then with ".html",
// then with "/index.html", and last "/index.html" of the root. None only when
// even the root page is missing.
std::optional<ServedFile> resolve_asset(std::string_view path, const AssetLookup& assets);

// The reply to one request of the shell's own scheme: 200 with the file, 404
// for another host or a missing root page, 500 when the lookup failed (the
// failure is reported, not thrown).
struct SchemeReply {
    unsigned status = 200;
    std::string content_type;
    std::string content;
};

SchemeReply answer_request(std::string_view uri, const AssetLookup& assets);

// What the scheme serves: the embedded files, each reply with the policy
// (none when empty).
struct SchemeContent {
    AssetLookup assets;
    std::string content_security_policy;
};

// Serves `content` to shell://localhost in this context; the context keeps
// its own copy until it goes.
void register_scheme(WebKitWebContext* context, SchemeContent content);

}  // namespace shell
