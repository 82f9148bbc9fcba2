/*
 * Declares the log folder, the immediate stamped log append and the word masking.
 */
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vestral {

std::filesystem::path log_dir();
void append_log(std::string_view message);
std::string redact_log_message(std::string_view message);

}  // namespace vestral
