/*
 * Wraps a file lookup so that the config.js it serves goes through served_config_js with the
 * endpoint table; every other key passes through.
 */
#include "main/served_files.h"

#include "backend/webhook/config_js.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vestral {

shell::AssetLookup served_ui_files(shell::AssetLookup files, Endpoints table)
{
    // A lookup that tests false is returned unchanged, without a wrapper.
    if (!files) {
        return files;
    }
    return [files = std::move(files), table = std::move(table)](std::string_view key) -> std::optional<std::string> {
        auto content = files(key);
        if (content && key == k_config_js_key) {
            *content = served_config_js(*content, table);
        }
        return content;
    };
}

}  // namespace vestral
