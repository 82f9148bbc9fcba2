#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The origin of every page the shell serves itself.
inline constexpr std::string_view k_scheme = "shell";
inline constexpr std::string_view k_origin = "shell://localhost";

struct Identity {
    std::string product_name;
    std::string identifier;
    std::string version;  // "major.minor.patch"
    std::string package_name;
    std::string author;
    std::string description;
};

struct WindowConfig {
    std::string label;
    std::string title;
    std::string url;  // a page of the shell's own origin, relative to its root
    int width = 800;
    int height = 600;
    // What the window shows before its page paints, "#rrggbb" for a light
    // and for a dark desktop; empty keeps the toolkit's. The theme colour
    // the page last declared under the same desktop scheme takes its place.
    std::string light_background;
    std::string dark_background;
};

// One named grant of commands. Inside a plugin the commands are the plugin's
// own names ("open"); in the app manifest they are the program's commands.
struct Permission {
    std::string identifier;
    std::vector<std::string> commands;
};

struct Manifest {
    std::string name;
    std::vector<Permission> permissions;
};

// Which pages a capability reaches: only the shell's own origin, or any.
enum class ContentScope { Local, Any };

// Grants permissions to windows. Permission references are "allow-x" for the
// app manifest's own, "core:default" for the shell's core set, and
// "<plugin>:<permission>" for a plugin's.
struct Capability {
    std::string identifier;
    std::vector<std::string> windows;
    std::vector<std::string> permissions;
    ContentScope scope = ContentScope::Local;
};

// The embedded files: the content under a key such as "/index.html", or none.
using AssetLookup = std::function<std::optional<std::string>(std::string_view key)>;

// Everything the shell is told about the application; fixed when it is built.
struct Context {
    Identity identity;
    std::vector<WindowConfig> windows;
    Manifest app_manifest;
    std::vector<Capability> capabilities;
    AssetLookup assets;
    // Sent with every reply of the shell's own scheme; empty sends none.
    std::string content_security_policy;
    // The pages' languages, most wanted first ("ru"); empty keeps the
    // process locale's.
    std::vector<std::string> languages;
};

}  // namespace shell
