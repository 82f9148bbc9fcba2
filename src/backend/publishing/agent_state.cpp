#include "backend/publishing/agent_state.h"

#include <chrono>

namespace vestral {

std::string unix_seconds_text()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? std::string("0") : std::to_string(seconds);
}

}  // namespace vestral
