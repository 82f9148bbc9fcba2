#pragma once

#include "backend/base/config.h"
#include "backend/runtime/descriptor_budget.h"
#include "backend/webhook/http_types.h"

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vestral {

// The first candidate whose "index.html" is a regular file (links followed);
// the first candidate when none is.
std::filesystem::path choose_ui_folder(std::span<const std::filesystem::path> candidates);

// The file a request target names inside the UI folder, before the folder
// rule: the path after its leading "/" percent-decoded and split at "/". No
// path (not found) when it is not valid UTF-8 or a segment begins with ".." or
// holds a backslash or a NUL, so no request leaves the folder.
std::optional<std::filesystem::path> ui_file_path(const std::filesystem::path& folder, std::string_view target);

// The extensions (with their dot, in lower case) a UI file has a known
// content type by.
std::span<const std::pair<std::string_view, std::string_view>> ui_content_types();

// The content type by the file's extension, case ignored; else octet-stream.
std::string_view ui_content_type(const std::filesystem::path& file);

// "Sun, 06 Nov 1994 08:49:37 GMT", independent of the locale.
std::string http_date(std::time_t time);

// Finds and opens the file for a GET (blocking file work): a folder serves its
// "index.html". The reply carries the open file; a missing file is not
// found, a forbidden one 403, any other failure 500. The folder's config.js
// comes back as text instead, with the service and IP-lookup addresses of
// `table`. The open file's descriptor comes from `take_descriptor` (the
// connection table, which makes room as for a new connection), or from the
// budget alone when that is empty; none left is 503.
std::variant<AgentReply, Rejection>
open_ui_file(const std::filesystem::path& folder, std::string_view target, const Endpoints& table,
             const std::function<std::optional<DescriptorBudget::Ticket>()>& take_descriptor = {});

}  // namespace vestral
