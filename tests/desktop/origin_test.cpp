// The one reading of an address's origin that the page's permissions, the
// command check and the content security policy share.

#include "shell/origin.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace shell {
namespace {

TEST(Origin, OfAnAddress)
{
    const struct {
        const char* address;
        std::optional<std::string> origin;
    } cases[] = {
        {"https://a.example/path?q=1#top", "https://a.example"},
        {"HTTPS://a.example", "https://a.example"},
        {"http://127.0.0.1:9980/", "http://127.0.0.1:9980"},
        {"http://[::1]:8443/x", "http://[::1]:8443"},
        {"shell://localhost", "shell://localhost"},
        {"shell://localhost?x", "shell://localhost"},
        {"shell://localhost:9980/index.html", "shell://localhost:9980"},
        {"shell://user@localhost/", std::nullopt},
        {"https://user:secret@a.example/", std::nullopt},
        {"https://a.example; script-src *", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"about:blank", std::nullopt},
        {"not an address", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(origin_of(c.address), c.origin) << c.address;
    }
}

}  // namespace
}  // namespace shell
