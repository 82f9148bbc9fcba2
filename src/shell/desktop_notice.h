#pragma once

#include <string>

typedef struct _GVariant GVariant;
typedef struct _WebKitWebView WebKitWebView;

namespace shell {

// Shows a short notice through the desktop's notification service
// (org.freedesktop.Notifications on the session bus). It never blocks and
// never fails the caller: without a service the notice is only logged.
void desktop_notice(const std::string& title, const std::string& body);

// Sends one Notify call with these parameters, of the type
// (susss^asa{sv}i). A floating value is taken over, any other is referenced;
// the value is let go once the call is done with it.
void send_notice(GVariant* parameters);

// Shows the view's page notifications (new Notification(...)) as desktop
// notices; whether a page may show them is its permission's matter.
void show_page_notifications(WebKitWebView* view);

}  // namespace shell
