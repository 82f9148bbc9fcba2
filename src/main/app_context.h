#pragma once

#include "shell/config.h"

#include <filesystem>
#include <string>

namespace vestral {

// The desktop configuration: identity, the one window, the page's two
// commands and the plugin's open command granted to the window's own pages.
shell::Context generate_app_context(shell::AssetLookup assets);

// The page's content security policy, made from the files the window
// serves: its own files, the agent, the service base and the IP lookup that
// the served config.js names, data: and blob: pictures, and of inline
// scripts only those of index.html, each by its hash.
std::string content_security_policy(const shell::AssetLookup& files);

// Where the window keeps its local storage: a folder beside the data directory.
std::filesystem::path website_data_dir();

// The program's identifier, under which one instance runs per session.
inline constexpr const char* k_application_id = "ru.tarvik.vestral";

// The identifier the program registers: k_application_id, unless tests give
// each program they start an identifier of its own in VESTRAL_APPLICATION_ID,
// so that programs of parallel tests never take each other for a second start.
std::string application_identifier();

// Tests set VESTRAL_AUTOMATION=1 to drive the window through WebDriver.
bool automation_requested();

}  // namespace vestral
