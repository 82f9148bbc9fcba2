#include "permissions.h"

#include "guard.h"
#include "shell/config.h"
#include "shell/origin.h"

#include <webkit2/webkit2.h>

namespace shell {
namespace {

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
    // The parsed origin is compared, never a prefix of the text, so that
    // "shell://localhost.example" or "shell://user@localhost" is not ours.
    return kind == PermissionKind::Notifications && origin_of(page_uri) == k_origin;
}

void handle_permission_requests(WebKitWebView* view)
{
    g_signal_connect(view, "permission-request", G_CALLBACK(permission_request_cb), nullptr);
}

}  // namespace shell
