#pragma once

#include "backend/runtime/runtime.h"

namespace vestral {

// The runtime of the desktop program, made on first use: the agent, its
// tasks and the login command run on it, never on the main thread.
Runtime& async_runtime();

}  // namespace vestral
