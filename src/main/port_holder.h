#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vestral {

// Who listens on a TCP port of this machine, as /proc shows it to us: the
// listening socket on 127.0.0.1 or on every address, and the process that
// holds it when its descriptors can be read (not for another user's).
struct PortUse {
    bool listened = false;
    std::optional<pid_t> pid;
    std::string program;  // the name it was started by, without its folder
};

PortUse port_use(std::uint16_t port);

}  // namespace vestral
