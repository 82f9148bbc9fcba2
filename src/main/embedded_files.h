#pragma once

#include "shell/config.h"

namespace vestral {

// The UI files built into the program, under keys such as "/index.html".
shell::AssetLookup embedded_ui_files();

}  // namespace vestral
