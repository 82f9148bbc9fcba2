#pragma once

#include "shell/config.h"
#include "shell/plugin.h"

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

enum class PageOrigin { Local, Remote };

// Local when the page address lies in the shell's own origin.
PageOrigin page_origin(std::string_view page_uri);

// The commands each capability grants, resolved once from the configuration.
class Acl {
public:
    // Fails on a permission that no manifest or plugin defines.
    static std::expected<Acl, std::string> resolve(const Context& context, const std::vector<Plugin>& plugins);

    // Empty when some capability grants the command to this window and page;
    // else the refusal to answer the page with.
    std::expected<void, std::string> check(std::string_view window, PageOrigin origin, std::string_view command) const;

private:
    struct Grant {
        std::vector<std::string> windows;
        ContentScope scope = ContentScope::Local;
        std::set<std::string, std::less<>> commands;
    };
    std::vector<Grant> m_grants;
};

}  // namespace shell
