#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

namespace shell {

using PathExists = std::function<bool(const std::filesystem::path&)>;

// Where a download of `suggested` goes in `folder`: the suggested name
// reduced to one plain file name ("download" when nothing is left of it),
// and, when that name is taken, " (1)", " (2)" … before its extension. None
// only when every numbered name up to the limit is taken.
std::optional<std::filesystem::path> choose_download_path(const std::filesystem::path& folder,
                                                          std::string_view suggested, const PathExists& exists);

// The user's Downloads folder, or the home folder when the user has none.
std::filesystem::path downloads_folder();

// Saves every download of the context's views into the Downloads folder
// (made when missing) under a name that overwrites nothing, and tells the
// user where each file went.
void handle_downloads(WebKitWebContext* context);

}  // namespace shell
