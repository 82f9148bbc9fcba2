#pragma once

#include "backend/base/config.h"
#include "shell/config.h"

namespace vestral {

// The window's files as `files` gives them, with "/config.js" naming the
// service and IP-lookup addresses of `table`, as the agent serves it too.
shell::AssetLookup served_ui_files(shell::AssetLookup files, Endpoints table);

}  // namespace vestral
