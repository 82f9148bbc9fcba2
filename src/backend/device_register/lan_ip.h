#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vestral {

// The local IPv4 address the system would use to reach the probe peer of the
// endpoint table, normally that of the interface with the default route;
// "127.0.0.1" when none can be found. Nothing is sent.
std::string detect_lan_ip();

// "http://{address}:{port}/publish": the push address the registration reports
// and the agent's banner and status show.
std::string webhook_url(std::string_view address, std::uint16_t port);

}  // namespace vestral
