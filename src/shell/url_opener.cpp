#include "shell/url_opener.h"

#include <gtk/gtk.h>

#include <memory>
#include <regex>

namespace shell::url_opener {
namespace {

// Links that leave the window: a click on an <a target="_blank"> (or on an
// element inside one) with one of these schemes goes to the plugin instead.
constexpr const char* k_click_watcher = R"JS((function () {
  "use strict";
  const schemes = ["http://", "https://", "mailto:", "tel:"];
  document.addEventListener("click", function (event) {
    if (event.defaultPrevented || !(event.target instanceof Element)) {
      return;
    }
    const link = event.target.closest("a");
    if (!link || !link.getAttribute("href") || link.target !== "_blank") {
      return;
    }
    const address = link.href;
    if (!schemes.some((scheme) => address.startsWith(scheme))) {
      return;
    }
    event.preventDefault();
    window.__SHELL__.shell.open(address).catch(() => {});
  });
})();
)JS";

constexpr const char* k_page_api = "(invoke) => ({ open: (path) => invoke(\"plugin:shell|open\", { path }) })";

struct GErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};

void handle(const PluginCall& call)
{
    const Resolver& resolver = call.invoke.resolver;
    if (call.command != "open") {
        resolver.reject("command plugin:shell|" + call.command + " not found");
        return;
    }
    auto path = call.invoke.string_arg("path");
    if (!path) {
        resolver.reject(path.error());
        return;
    }
    if (!allowed(*path)) {
        resolver.reject("the address does not match the allowed pattern " + std::string(k_pattern));
        return;
    }
    GError* raw_error = nullptr;
    if (!gtk_show_uri_on_window(call.window, path->c_str(), GDK_CURRENT_TIME, &raw_error)) {
        std::unique_ptr<GError, GErrorDeleter> error(raw_error);
        resolver.reject(std::string("cannot open the address: ") + (error ? error->message : "unknown error"));
        return;
    }
    resolver.resolve(nullptr);
}

}  // namespace

bool allowed(std::string_view address)
{
    static const std::regex pattern(std::string(k_pattern), std::regex::ECMAScript);
    return std::regex_search(address.begin(), address.end(), pattern);
}

Plugin init()
{
    return Plugin{
        .name = "shell",
        .page_api = k_page_api,
        .page_script = k_click_watcher,
        .permissions = {Permission{.identifier = "default", .commands = {"open"}},
                        Permission{.identifier = "allow-open", .commands = {"open"}}},
        .handle = handle,
    };
}

}  // namespace shell::url_opener
