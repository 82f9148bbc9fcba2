#pragma once

#include "shell/config.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace shell {

// What the window shows from its first frame until the page paints, so that
// a dark page never starts with a light frame.
enum class DesktopScheme { Light, Dark };

// The desktop's colour scheme as the web view judges it for a page's
// prefers-color-scheme: dark when GTK is asked for a dark theme, or when the
// theme's name (GTK_THEME first) ends in "-dark" or ":dark".
DesktopScheme scheme_of(bool prefer_dark, std::string_view theme_name);
DesktopScheme desktop_scheme();

// The page's theme colour as it was last seen under each desktop scheme,
// kept in a small key file; with no file nothing is remembered.
class ThemeMemory {
public:
    explicit ThemeMemory(std::filesystem::path file);

    std::optional<std::string> recall(DesktopScheme scheme) const;
    // Written off the main thread; a failure is only warned about.
    void remember(DesktopScheme scheme, const std::string& colour) const;

private:
    std::filesystem::path m_file;
};

// The remembered colour when there is a valid one, else the window's own
// colour for that scheme (which may be empty: the toolkit's).
std::string start_background(const WindowConfig& config, const std::optional<std::string>& remembered,
                             DesktopScheme scheme);

// "#rrggbb", or none for a text GDK cannot read as a colour.
std::optional<std::string> normalised_colour(std::string_view text);

// Paints the window and its view in `colour` (nothing for an empty one), and
// remembers each theme colour the view's pages declare from then on.
void paint_backdrop(GtkWidget* window, WebKitWebView* view, const std::string& colour,
                    std::shared_ptr<const ThemeMemory> memory);

}  // namespace shell
