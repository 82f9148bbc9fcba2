#pragma once

#include "backend/result.h"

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
std::optional<std::string> read_session_token();

// Load, change and save under one process-wide lock, so that concurrent
// writers of device.json never lose each other's change. The change function
// gets the record as load_device_config gives it.
Status update_device_config(const std::function<void(DeviceConfig&)>& change);

}  // namespace vestral
