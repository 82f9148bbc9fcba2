// What the window shows before and instead of its page: the background it
// starts in, and the notice that takes the page's place.

#include "backdrop.h"
#include "notice_page.h"

#include "glib_own/ptr.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

namespace shell {
namespace {

TEST(WindowBackdrop, JudgesTheDesktopSchemeAsTheWebViewDoes)
{
    struct Case {
        bool prefer_dark;
        const char* theme;
        DesktopScheme expected;
    };
    const Case cases[] = {
        {false, "Adwaita", DesktopScheme::Light},
        {true, "Adwaita", DesktopScheme::Dark},
        {false, "Adwaita-dark", DesktopScheme::Dark},
        {false, "Yaru-Dark", DesktopScheme::Dark},
        {false, "Adwaita:dark", DesktopScheme::Dark},
        {false, "darkness", DesktopScheme::Light},
        {false, "", DesktopScheme::Light},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scheme_of(c.prefer_dark, c.theme), c.expected) << c.theme << " " << c.prefer_dark;
    }
}

TEST(WindowBackdrop, StartsInTheRememberedColourElseInTheWindowsOwnForTheScheme)
{
    WindowConfig config;
    config.light_background = "#f3faf6";
    config.dark_background = "#0a1a1a";
    EXPECT_EQ(start_background(config, std::nullopt, DesktopScheme::Light), "#f3faf6");
    EXPECT_EQ(start_background(config, std::nullopt, DesktopScheme::Dark), "#0a1a1a");
    EXPECT_EQ(start_background(config, "#0A1A1A", DesktopScheme::Light), "#0a1a1a");
    EXPECT_EQ(start_background(config, "rgb(255,0,0)", DesktopScheme::Dark), "#ff0000");
    // What cannot be a background (no colour, a see-through one) is not used.
    EXPECT_EQ(start_background(config, "not a colour", DesktopScheme::Dark), "#0a1a1a");
    EXPECT_EQ(start_background(config, "rgba(0,0,0,0.5)", DesktopScheme::Light), "#f3faf6");
    EXPECT_EQ(start_background(WindowConfig{}, std::nullopt, DesktopScheme::Dark), "");
}

TEST(WindowBackdrop, RecallsOnlyAValidColourOfTheSchemeFromItsFile)
{
    char folder[] = "/tmp/vestral-backdrop.XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::filesystem::path file = std::filesystem::path(folder) / "window-theme.ini";
    std::ofstream(file) << "[background]\nlight-desktop=#0a1a1a\ndark-desktop=<script>\n";
    const ThemeMemory memory(file);
    EXPECT_EQ(memory.recall(DesktopScheme::Light), "#0a1a1a");
    EXPECT_EQ(memory.recall(DesktopScheme::Dark), std::nullopt);
    EXPECT_EQ(ThemeMemory(std::filesystem::path(folder) / "missing.ini").recall(DesktopScheme::Light), std::nullopt);
    EXPECT_EQ(ThemeMemory({}).recall(DesktopScheme::Light), std::nullopt);
    std::filesystem::remove_all(folder);
}

TEST(NoticePage, EscapesEveryTextAndReadsOnItsBackground)
{
    const Notice notice{.title = "Порт <b>занят</b>",
                        .paragraphs = {"программой «<script>x()</script>» & co", "второй"}};
    const std::string dark = notice_page("Vestral", notice, "#0a1a1a");
    EXPECT_NE(dark.find("<title>Vestral</title>"), std::string::npos);
    EXPECT_NE(dark.find("<h1 id=\"noticeTitle\">Порт &lt;b&gt;занят&lt;/b&gt;</h1>"), std::string::npos) << dark;
    EXPECT_NE(dark.find("<p class=\"notice-text\">программой «&lt;script&gt;x()&lt;/script&gt;» &amp; co</p>"
                        "<p class=\"notice-text\">второй</p>"),
              std::string::npos)
        << dark;
    EXPECT_EQ(dark.find("<script>"), std::string::npos);
    EXPECT_NE(dark.find("background:#0a1a1a;color:#e8f0ee"), std::string::npos) << dark;
    EXPECT_NE(notice_page("Vestral", notice, "#f3faf6").find("background:#f3faf6;color:#222222"), std::string::npos);
    EXPECT_NE(notice_page("Vestral", notice, "").find("background:#ffffff;color:#222222"), std::string::npos);
}

}  // namespace
}  // namespace shell
