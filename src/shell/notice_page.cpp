/*
 * Builds a whole HTML page for a Notice: the window title, the heading and one paragraph each,
 * with every text escaped through g_markup_escape_text, and with an inline style setting the
 * background and a readable text colour. text_colour_on picks light or dark text by the relative
 * luminance of the parsed background.
 */
#include "notice_page.h"

#include "glib_own/ptr.h"

#include <gdk/gdk.h>

namespace shell {
namespace {

std::string escaped(const std::string& text)
{
    const glib_own::Ptr<char> markup(g_markup_escape_text(text.c_str(), -1));
    return markup.get();
}

// Dark text on a light background and light text on a dark one, by the
// background's relative luminance.
std::string text_colour_on(const std::string& background)
{
    GdkRGBA colour{};
    // An empty or unparsable colour gets dark text, which matches the white page used when the
    // background is empty.
    if (background.empty() || !gdk_rgba_parse(&colour, background.c_str())) {
        return "#222222";
    }
    // Example: "#000080" has blue 0.502, giving luminance 0.036, below 0.5, so the text is light;
    // white gives 1.0 and dark text.
    const double luminance = 0.2126 * colour.red + 0.7152 * colour.green + 0.0722 * colour.blue;
    return luminance < 0.5 ? "#e8f0ee" : "#222222";
}

}  // namespace

std::string notice_page(const std::string& window_title, const Notice& notice, const std::string& background)
{
    const std::string page_colour = background.empty() ? std::string("#ffffff") : background;
    std::string html = "<!DOCTYPE html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>" +
                       escaped(window_title) +
                       "</title><style>body{font:16px/1.5 sans-serif;margin:48px;max-width:40em;"
                       "background:" +
                       escaped(page_colour) + ";color:" + text_colour_on(background) +
                       "}</style></head><body><main><h1 id=\"noticeTitle\">" + escaped(notice.title) + "</h1>";
    for (const std::string& paragraph : notice.paragraphs) {
        html += "<p class=\"notice-text\">" + escaped(paragraph) + "</p>";
    }
    return html + "</main></body></html>";
}

}  // namespace shell
