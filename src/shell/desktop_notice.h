#pragma once

#include <string>

namespace shell {

// Shows a short notice through the desktop's notification service
// (org.freedesktop.Notifications on the session bus). It never blocks and
// never fails the caller: without a service the notice is only logged.
void desktop_notice(const std::string& title, const std::string& body);

}  // namespace shell
