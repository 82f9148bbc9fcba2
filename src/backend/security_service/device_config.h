#pragma once

#include "backend/base/result.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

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

// Removes what writes of device.json that were cut short (a kill between
// creating the temporary file and renaming it) left in the data directory:
// files named ".device.json.tmp-PID-N" exactly, unless PID is a running
// process whose file is still fresh, or this process while a rewrite of its
// own is under way. Run at start, before the first load.
void remove_stale_device_files();

// Load, change and save under one process-wide lock, so that concurrent
// writers of device.json never lose each other's change. The change function
// gets the record as load_device_config gives it.
Status update_device_config(const std::function<void(DeviceConfig&)>& change);

}  // namespace vestral
