#include "permissions.h"

#include "guard.h"
#include "shell/config.h"

#include "glib_own/ptr.h"

#include <webkit2/webkit2.h>

#include <string>

namespace shell {
namespace {

// Compares the parsed address, never a prefix of the text, so that
// "shell://localhost.example" or "shell://user@localhost" is not ours.
bool is_own_page(std::string_view page_uri)
{
    const std::string text(page_uri);
    const glib_own::Ptr<GUri> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
    if (!uri) {
        return false;
    }
    const char* host = g_uri_get_host(uri.get());
    const std::string origin = std::string(g_uri_get_scheme(uri.get())) + "://" + (host != nullptr ? host : "");
    return origin == k_origin && g_uri_get_userinfo(uri.get()) == nullptr && g_uri_get_port(uri.get()) == -1;
}

gboolean permission_request_cb(WebKitWebView* view, WebKitPermissionRequest* request, gpointer)
{
    const PermissionKind kind =
        WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) ? PermissionKind::Notifications : PermissionKind::Other;
    const char* page = webkit_web_view_get_uri(view);
    bool granted = false;
    // A request the shell cannot judge is refused.
    guarded("the permission request callback",
            [&] { granted = permission_granted(kind, page != nullptr ? page : ""); });
    if (granted) {
        webkit_permission_request_allow(request);
    } else {
        g_debug("permission refused: %s for %s", G_OBJECT_TYPE_NAME(request), page != nullptr ? page : "");
        webkit_permission_request_deny(request);
    }
    return TRUE;
}

}  // namespace

bool permission_granted(PermissionKind kind, std::string_view page_uri)
{
    return kind == PermissionKind::Notifications && is_own_page(page_uri);
}

void handle_permission_requests(WebKitWebView* view)
{
    g_signal_connect(view, "permission-request", G_CALLBACK(permission_request_cb), nullptr);
}

}  // namespace shell
