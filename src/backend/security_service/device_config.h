#pragma once

#include "backend/base/result.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vestral {

struct DeviceConfig {
    std::string device_id;
    std::optional<std::string> session_token;  // vault text
    bool last_register_ok = false;
};

std::filesystem::path data_dir();
DeviceConfig load_device_config();
std::string get_or_create_device_id();
Status save_device_config(const DeviceConfig& config);
// The decrypted session token; none when no session was handed over or its
// stored value no longer opens (a damaged text, a vault text of an older
// master key). A store or master key that cannot be read (a locked keyring)
// is the error with its text: a session may well exist.
Result<std::optional<std::string>> read_session_token();

// Writes `bytes` as the file `name` of the data directory, made first when
// missing, the way device.json is written: a fresh file beside it, flushed to
// disk and renamed over it, so that a reader sees the old text or the new
// one, never a torn or empty file. `name` is one of k_data_files.
Status replace_data_file(std::string_view name, std::string_view bytes);

// The files of the data directory that are replaced whole.
inline constexpr std::string_view k_device_file = "device.json";
inline constexpr std::string_view k_task_journal_file = "tasks.json";
inline constexpr std::string_view k_data_files[] = {k_device_file, k_task_journal_file};

// Removes what rewrites of the data directory's files that were cut short (a
// kill between creating the temporary file and renaming it) left there:
// files named ".NAME.tmp-PID-N" exactly, NAME one of k_data_files, unless
// PID is a running process whose file is still fresh, or this process while
// a rewrite of its own is under way. Run at start, before the first load.
void remove_stale_device_files();

// Load, change and save under one process-wide lock, so that concurrent
// writers of device.json never lose each other's change. The change function
// gets the record as load_device_config gives it.
Status update_device_config(const std::function<void(DeviceConfig&)>& change);

}  // namespace vestral
