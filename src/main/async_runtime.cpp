#include "main/async_runtime.h"

namespace vestral {

Runtime& async_runtime()
{
    // Never destroyed: the process ends with the window, and the agent's
    // connections and tasks end with it.
    static Runtime* runtime = new Runtime();
    return *runtime;
}

}  // namespace vestral
