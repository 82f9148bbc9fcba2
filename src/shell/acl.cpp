/*
 * Turns the configuration's capabilities into grants of concrete command names, then answers
 * whether a page may call a command. resolve runs once. For each capability it expands every
 * permission reference into commands. Bare names come from the application's manifest.
 * "plugin:permission" names come from the matching plugin, and their commands are stored in the
 * "plugin:<name>|<command>" form the bridge routes on. check only reads the grants that resolve
 * built and scans them at each call.
 */
#include "acl.h"

#include "shell/origin.h"

#include <algorithm>

namespace shell {
namespace {

// The shell's core offers pages no commands of its own, so its default set
// grants nothing; a capability may still name it.
constexpr std::string_view k_core_default = "core:default";

// This is a linear search by identifier. It returns a pointer into the vector, so the pointer
// stays valid only while that vector is unchanged.
const Permission* find_permission(const std::vector<Permission>& permissions, std::string_view identifier)
{
    const auto found = std::find_if(permissions.begin(), permissions.end(),
                                    [&](const Permission& permission) { return permission.identifier == identifier; });
    return found == permissions.end() ? nullptr : &*found;
}

}  // namespace

// Only the origin part of the address is compared. Any path under the shell's own origin is Local,
// and every other origin is Remote.
PageOrigin page_origin(std::string_view page_uri)
{
    return origin_of(page_uri) == k_origin ? PageOrigin::Local : PageOrigin::Remote;
}

std::expected<Acl, std::string> Acl::resolve(const Context& context, const std::vector<Plugin>& plugins)
{
    Acl acl;
    for (const Capability& capability : context.capabilities) {
        Grant grant{.windows = capability.windows, .scope = capability.scope, .commands = {}};
        for (const std::string& reference : capability.permissions) {
            // "core:default" adds nothing but is not an error. It is skipped before the colon
            // split, which would otherwise look for a plugin named "core".
            if (reference == k_core_default) {
                continue;
            }
            const auto colon = reference.find(':');
            // With no colon, the reference is an application permission, and its commands go in
            // under their own names.
            if (colon == std::string::npos) {
                const Permission* permission = find_permission(context.app_manifest.permissions, reference);
                if (permission == nullptr) {
                    return std::unexpected("unknown permission `" + reference + "` in capability `" +
                                           capability.identifier + "`");
                }
                grant.commands.insert(permission->commands.begin(), permission->commands.end());
                continue;
            }
            // Everything before the first colon names the plugin and the rest names its
            // permission, so "files:read" looks for "read" in plugin "files". A missing plugin and
            // a missing permission give the same error, and one error fails the whole resolve.
            const std::string plugin_name = reference.substr(0, colon);
            const auto plugin = std::find_if(plugins.begin(), plugins.end(),
                                             [&](const Plugin& candidate) { return candidate.name == plugin_name; });
            const Permission* permission =
                plugin == plugins.end() ? nullptr : find_permission(plugin->permissions, reference.substr(colon + 1));
            if (permission == nullptr) {
                return std::unexpected("unknown permission `" + reference + "` in capability `" +
                                       capability.identifier + "`");
            }
            for (const std::string& command : permission->commands) {
                // The prefix lets the bridge tell plugin commands from the program's own and find
                // the plugin by name.
                grant.commands.insert("plugin:" + plugin_name + "|" + command);
            }
        }
        acl.m_grants.push_back(std::move(grant));
    }
    return acl;
}

std::expected<void, std::string> Acl::check(std::string_view window, PageOrigin origin, std::string_view command) const
{
    // A grant allows the call only when three things all hold: the window label is listed, the
    // page is local or the scope is Any, and the command is in its set. The first matching grant
    // wins, and with no grants every command is refused.
    for (const Grant& grant : m_grants) {
        const bool window_matches = std::find(grant.windows.begin(), grant.windows.end(), window) != grant.windows.end();
        const bool origin_matches = grant.scope == ContentScope::Any || origin == PageOrigin::Local;
        if (window_matches && origin_matches && grant.commands.contains(command)) {
            return {};
        }
    }
    std::string refusal = "command ";
    refusal.append(command).append(" not allowed on window \"").append(window).append("\"");
    // The refusal mentions the origin only for remote pages, because a Local-scoped grant may be
    // the reason the command was refused.
    if (origin == PageOrigin::Remote) {
        refusal += " for a page outside the application";
    }
    return std::unexpected(refusal);
}

}  // namespace shell
