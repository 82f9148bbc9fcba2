/*
 * Links pages to the application's commands through one script message channel guarded by a
 * per-run key. draw_bridge_key makes the key. page_script embeds the key, the channel name and the
 * plugins' page APIs in the script that defines __SHELL__. Every page call then comes back as a
 * JSON envelope to dispatch. dispatch wraps route, which checks the key, the command name and the
 * ACL in that order, then hands the call to the matching plugin or to the program's handler.
 * Refusals are answered on the resolver here; an accepted call is answered by whoever takes it.
 */
#include "bridge.h"

#include "guard.h"
#include "window_handle.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace shell {
namespace {

// 16 bytes give a key of 32 hex characters.
constexpr std::size_t k_key_bytes = 16;

constexpr std::string_view k_plugin_prefix = "plugin:";

// The page side of the bridge. It keeps the key and the channel in a closure
// and builds the envelope by hand, so that nothing the page defines later
// (a toJSON on Object.prototype, a replaced postMessage) sees the key.
constexpr std::string_view k_page_script_head = R"JS((function () {
  "use strict";
  const key = "@KEY@";
  const channel = window.webkit.messageHandlers.@CHANNEL@;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  function invoke(cmd, args) {
    let message;
    try {
      const argsText = stringify(args === undefined ? {} : args);
      message = '{"key":"' + key + '","cmd":' + stringify(String(cmd)) + ',"args":' +
        (argsText === undefined ? "null" : argsText) + "}";
    } catch (error) {
      return Promise.reject(String(error));
    }
    return post(message).then(
      (text) => {
        const answer = parse(text);
        if (answer.ok) {
          return answer.value;
        }
        throw answer.error;
      },
      (error) => {
        throw String(error && error.message ? error.message : error);
      });
  }
  const bridge = { core: Object.freeze({ invoke }) };
)JS";

constexpr std::string_view k_page_script_tail = R"JS(  Object.defineProperty(window, "__SHELL__", {
    value: Object.freeze(bridge), enumerable: false, configurable: false, writable: false });
})();
)JS";

std::string replace_once(std::string text, std::string_view from, std::string_view to)
{
    // Only the first occurrence is replaced. If the placeholder is missing, the text is returned
    // unchanged.
    const auto at = text.find(from);
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Compares without leaving the position of the first difference in the timing.
bool same_key(std::string_view given, std::string_view expected)
{
    // A length mismatch returns early, so only the length can show in the timing. The loop ORs
    // together the XOR of every byte pair, and the result stays zero only if all bytes match.
    if (given.size() != expected.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < given.size(); ++i) {
        difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
    }
    return difference == 0;
}

}  // namespace

std::expected<std::string, std::string> draw_bridge_key()
{
    unsigned char bytes[k_key_bytes];
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked, so the loop keeps filling from where it
    // stopped. An interrupted call is retried, and any other error ends the draw.
    while (filled < sizeof bytes) {
        const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(std::string("cannot draw the bridge key: ") + std::strerror(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string key;
    for (unsigned char byte : bytes) {
        // The high nibble comes first, so the byte 0xa7 becomes "a7".
        key += k_hex[byte >> 4];
        key += k_hex[byte & 0x0f];
    }
    return key;
}

Bridge::Bridge(std::string key, Acl acl, InvokeHandler handler, std::vector<Plugin> plugins)
    : m_key(std::move(key)), m_acl(std::move(acl)), m_handler(std::move(handler)), m_plugins(std::move(plugins))
{
}

std::string Bridge::page_script() const
{
    // The placeholders are filled before the plugins are appended, so "@KEY@" inside a plugin's
    // API text is never replaced.
    std::string script = replace_once(std::string(k_page_script_head), "@KEY@", m_key);
    script = replace_once(std::move(script), "@CHANNEL@", k_message_channel);
    for (const Plugin& plugin : m_plugins) {
        if (!plugin.page_api.empty()) {
            // The plugin name goes in as a JSON string so it forms a valid property key. The
            // page_api text must be a function; it is called with invoke, and its result is frozen
            // under that name. Plugins without a page API are left out.
            script += "  bridge[" + Json(plugin.name).dump() + "] = Object.freeze((" + plugin.page_api + ")(invoke));\n";
        }
    }
    script += k_page_script_tail;
    return script;
}

std::vector<std::string> Bridge::plugin_scripts() const
{
    std::vector<std::string> scripts;
    for (const Plugin& plugin : m_plugins) {
        if (!plugin.page_script.empty()) {
            scripts.push_back(plugin.page_script);
        }
    }
    return scripts;
}

void Bridge::dispatch(std::string_view message, const CallSite& site, const Resolver& resolver) const
{
    // A handler that throws has failed this call only: the page gets a
    // rejection instead of a promise that never settles.
    if (!guarded("the command handler", [&] { route(message, site, resolver); })) {
        resolver.reject(k_internal_error);
    }
}

void Bridge::route(std::string_view message, const CallSite& site, const Resolver& resolver) const
{
    // Parsed without exceptions: malformed text becomes a discarded value that fails is_object, so
    // it is refused like a call without the key.
    const Json envelope = Json::parse(message, nullptr, false);
    if (!envelope.is_object() || !envelope.contains("key") || !envelope["key"].is_string() ||
        !same_key(envelope["key"].get_ref<const std::string&>(), m_key)) {
        resolver.reject("the call does not come from a page of this application");
        return;
    }
    if (!envelope.contains("cmd") || !envelope["cmd"].is_string()) {
        resolver.reject("the call names no command");
        return;
    }
    const std::string command = envelope["cmd"].get<std::string>();
    // The ACL check comes before routing, so a plugin command that the window is not granted never
    // reaches the plugin.
    if (auto allowed = m_acl.check(site.window_label, page_origin(site.page_uri), command); !allowed) {
        resolver.reject(allowed.error());
        return;
    }
    Invoke invoke{.command = command,
                  .args = envelope.contains("args") ? envelope["args"] : Json::object(),
                  .resolver = resolver};

    if (command.starts_with(k_plugin_prefix)) {
        const std::string_view rest = std::string_view(command).substr(k_plugin_prefix.size());
        const auto bar = rest.find('|');
        for (const Plugin& plugin : m_plugins) {
            // The command needs a bar and a name equal to a registered plugin that has a handler,
            // and the first such plugin takes the call. For example, "plugin:files|read" gives
            // plugin files the command "read".
            if (bar != std::string_view::npos && rest.substr(0, bar) == plugin.name && plugin.handle) {
                plugin.handle(PluginCall{
                    .invoke = std::move(invoke), .command = std::string(rest.substr(bar + 1)), .window = window_handle(site.window)});
                return;
            }
        }
        resolver.reject("command " + command + " not found");
        return;
    }
    // The handler returns false for a command it does not know. That case and having no handler at
    // all both read as "not found".
    if (!m_handler || !m_handler(invoke)) {
        resolver.reject("command " + command + " not found");
    }
}

}  // namespace shell
