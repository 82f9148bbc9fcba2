/*
 * Serves the UI files compiled into the program as a GResource: each requested key is appended to
 * a fixed prefix, looked up, and copied out.
 */
#include "main/embedded_files.h"

#include "glib_own/ptr.h"

#include <gio/gio.h>

#include <string>

// Made at build time by glib-compile-resources from src/frontend.
extern "C" GResource* vestral_frontend_get_resource(void);

namespace vestral {
namespace {

constexpr std::string_view k_resource_prefix = "/ru/tarvik/vestral/frontend";

}  // namespace

shell::AssetLookup embedded_ui_files()
{
    return [](std::string_view key) -> std::optional<std::string> {
        // Key "/index.html" becomes "/ru/tarvik/vestral/frontend/index.html"; keys must begin with
        // a slash.
        const std::string path = std::string(k_resource_prefix) + std::string(key);
        const glib_own::Ptr<GBytes> bytes(g_resource_lookup_data(vestral_frontend_get_resource(), path.c_str(),
                                                                 G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
        // A missing resource gives none; the lookup's error is not requested.
        if (!bytes) {
            return std::nullopt;
        }
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
        // The bytes are copied before the GBytes reference is dropped at the end of this scope.
        return std::string(data, size);
    };
}

}  // namespace vestral
