// The shell's file serving without a window: the fallback order of a request
// path and the content type of what is served.

#include "scheme.h"

#include "backend/webhook/ui_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace shell {
namespace {

AssetLookup files(std::map<std::string, std::string, std::less<>> table)
{
    return [table = std::move(table)](std::string_view key) -> std::optional<std::string> {
        const auto found = table.find(key);
        return found == table.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
}

const AssetLookup k_site = files({
    {"/index.html", "root page"},
    {"/app.js", "app"},
    {"/styles.css", "css"},
    {"/about.html", "about"},
    {"/about", "about without extension"},
    {"/guide.html", "guide"},
    {"/docs/index.html", "docs"},
    {"/assets/icons/light_bird.png", "png"},
    {"/LICENSE", "text"},
});

struct FallbackCase {
    const char* path;
    const char* key;
};

// Test names carry the case's path instead of a byte dump of the struct.
void PrintTo(const FallbackCase& c, std::ostream* os)
{
    *os << "path=" << c.path;
}

class SchemeFallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(SchemeFallback, ServesTheFirstKeyThatExists)
{
    const auto served = resolve_asset(GetParam().path, k_site);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, GetParam().key);
    EXPECT_EQ(served->content, *k_site(GetParam().key));
}

INSTANTIATE_TEST_SUITE_P(Paths, SchemeFallback,
                         ::testing::Values(FallbackCase{"/app.js", "/app.js"},
                                           // The path itself comes before the path with ".html".
                                           FallbackCase{"/about", "/about"},
                                           FallbackCase{"/guide", "/guide.html"},
                                           FallbackCase{"/docs", "/docs/index.html"},
                                           FallbackCase{"/docs/", "/docs/index.html"},
                                           FallbackCase{"/", "/index.html"},
                                           FallbackCase{"", "/index.html"},
                                           // A JSON route of the agent asked for inside the window.
                                           FallbackCase{"/status", "/index.html"},
                                           FallbackCase{"/key/telegram_1", "/index.html"},
                                           FallbackCase{"/missing.js", "/index.html"}));

TEST(Scheme, WithoutARootPageAnUnknownPathGetsNothing)
{
    EXPECT_FALSE(resolve_asset("/status", files({{"/app.js", "x"}})));
    EXPECT_EQ(resolve_asset("/app.js", files({{"/app.js", "x"}}))->key, "/app.js");
}

TEST(Scheme, ContentTypeFollowsTheExtension)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},
        {"/app.js", "text/javascript"},
        {"/vendor/jszip.min.js", "text/javascript"},
        {"/styles.css", "text/css"},
        {"/assets/icons/light_bird.png", "image/png"},
        {"/LOGO.PNG", "image/png"},
        {"/LICENSE", "text/plain"},
        {"/data.unknown", "text/plain"},
        {"/folder.d/file", "text/plain"},
    };
    for (const auto& [key, type] : cases) {
        EXPECT_EQ(content_type_for(key), type) << key;
    }
    EXPECT_EQ(resolve_asset("/status", k_site)->content_type, "text/html");
}

// The window and the agent serve the same UI files, so each gives every
// extension that either knows the same type, in any case.
TEST(Scheme, ContentTypesAgreeWithTheAgents)
{
    std::vector<std::string> extensions;
    for (const auto& entry : known_content_types()) {
        extensions.emplace_back(entry.extension);
    }
    for (const auto& [extension, type] : vestral::ui_content_types()) {
        extensions.emplace_back(extension);
    }
    ASSERT_FALSE(extensions.empty());
    for (const std::string& extension : extensions) {
        std::string shouted = extension;
        std::transform(shouted.begin(), shouted.end(), shouted.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        for (const std::string& key : {"/a/file" + extension, "/FILE" + shouted}) {
            EXPECT_EQ(content_type_for(key), vestral::ui_content_type(key.substr(1))) << key;
        }
    }
}

}  // namespace
}  // namespace shell
