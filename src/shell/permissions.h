#pragma once

#include <string_view>

typedef struct _WebKitWebView WebKitWebView;

namespace shell {

enum class PermissionKind { Notifications, Other };

// Whether a page at `page_uri` gets a permission: notifications for the
// shell's own pages, nothing for any other page and nothing else at all.
bool permission_granted(PermissionKind kind, std::string_view page_uri);

// Answers every permission request of the view by permission_granted().
void handle_permission_requests(WebKitWebView* view);

}  // namespace shell
