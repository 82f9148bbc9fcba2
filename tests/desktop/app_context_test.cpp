// The desktop configuration, the served config.js and the configuration thread.

#include "backend/base/output_writer.h"
#include "backend/webhook/config_js.h"
#include "main/app_context.h"
#include "main/config_thread.h"
#include "main/served_files.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vestral {
namespace {

// Two exported string declarations in the shape of the served config.js. The override tests
// replace one literal in it at a time.
constexpr const char* k_config_js =
    "export const SITE_BASE = \"https://orbenna.com\";\n"
    "export const IP_LOOKUP_URL = \"https://api.ipify.org\";\n";

// A table that differs from the defaults in the page's two addresses.
Endpoints addresses(std::string service_url, std::string ip_lookup_url)
{
    Endpoints table;
    table.service_url = std::move(service_url);
    table.ip_lookup_url = std::move(ip_lookup_url);
    return table;
}

TEST(AppContext, DescribesTheOneWindowAndTheIdentity)
{
    // The lookup is empty, so none of these values comes from the served files.
    const shell::Context context = generate_app_context({});
    EXPECT_EQ(context.identity.product_name, "Vestral");
    EXPECT_EQ(context.identity.identifier, "ru.tarvik.vestral");
    EXPECT_EQ(context.identity.version, "1.0.20");
    ASSERT_EQ(context.windows.size(), 1u);
    EXPECT_EQ(context.windows[0].label, "main");
    EXPECT_EQ(context.windows[0].title, "Vestral");
    EXPECT_EQ(context.windows[0].url, "index.html");
    EXPECT_EQ(context.windows[0].width, 960);
    EXPECT_EQ(context.windows[0].height, 720);
    EXPECT_EQ(context.app_manifest.name, "__app-acl__");
}

TEST(ConfigJs, OverridesReplaceOnlyTheirLiteral)
{
    // Each case overrides name with value in script and expects the whole resulting text.
    const struct {
        const char* name;
        const char* value;
        const char* script;
        const char* expected;
    } cases[] = {
        {"SITE_BASE", "https://127.0.0.1:4443", k_config_js,
         "export const SITE_BASE = \"https://127.0.0.1:4443\";\n"
         "export const IP_LOOKUP_URL = \"https://api.ipify.org\";\n"},
        {"IP_LOOKUP_URL", "http://127.0.0.1:9/ip", k_config_js,
         "export const SITE_BASE = \"https://orbenna.com\";\n"
         "export const IP_LOOKUP_URL = \"http://127.0.0.1:9/ip\";\n"},
        // Whatever the environment holds stays one string literal.
        {"SITE_BASE", "x\";alert(1);\"", "export const SITE_BASE = \"a\";\n",
         "export const SITE_BASE = \"x\\\";alert(1);\\\"\";\n"},
        {"SITE_BASE", "new", "export const SITE_BASE = \"a\\\"b\"; // c\n", "export const SITE_BASE = \"new\"; // c\n"},
        // Only a whole declaration at a line start counts.
        {"SITE", "new", k_config_js, k_config_js},
        {"SITE_BASE", "new", "// export const SITE_BASE = \"a\";\n", "// export const SITE_BASE = \"a\";\n"},
        {"SITE_BASE", "new", "export const SITE_BASE = `a`;\n", "export const SITE_BASE = `a`;\n"},
    };
    // The third case shows quotes in the value escaped inside the literal. The fourth replaces a
    // literal holding an escaped quote and keeps the trailing comment. The last three leave the
    // text alone for a partial name, a commented-out line and a template literal. The script is
    // streamed so a failure names its case.
    for (const auto& entry : cases) {
        EXPECT_EQ(override_js_const(entry.script, entry.name, entry.value), entry.expected) << entry.script;
    }
}

TEST(ConfigJs, OnlyTheServedConfigChanges)
{
    // Both keys hold the same text, so an override applied beyond /config.js would show up in
    // /other.js.
    const shell::AssetLookup base = [](std::string_view key) -> std::optional<std::string> {
        if (key == "/config.js" || key == "/other.js") {
            return std::string(k_config_js);
        }
        return std::nullopt;
    };
    const auto files =
        served_ui_files(base, addresses("https://127.0.0.1:1", "http://127.0.0.1:2"));
    EXPECT_EQ(*files("/config.js"),
              "export const SITE_BASE = \"https://127.0.0.1:1\";\n"
              "export const IP_LOOKUP_URL = \"http://127.0.0.1:2\";\n");
    EXPECT_EQ(*files("/other.js"), k_config_js);
    // A key the base lookup lacks stays missing rather than getting a generated file.
    EXPECT_FALSE(files("/missing.js"));
}

TEST(ContentSecurityPolicy, AllowsWhatThePageUsesAndNothingElse)
{
    const shell::AssetLookup files = [](std::string_view key) -> std::optional<std::string> {
        if (key == "/index.html") {
            // One inline script and two with src. script-src carries 'self' and a single sha256
            // source, so only the inline body gets a hash.
            return std::string("<head><script>\n  setTheme();\n</script><script src=\"vendor/jszip.min.js\"></script>"
                               "<script type=\"module\" src=\"app.js\"></script></head>");
        }
        if (key == "/config.js") {
            return std::string(k_config_js);
        }
        return std::nullopt;
    };
    const auto served = served_ui_files(
        files, addresses("https://127.0.0.1:8443", "http://127.0.0.1:9/ip"));
    EXPECT_EQ(content_security_policy(served),
              "default-src 'none'; script-src 'self' 'sha256-FwuG+u0Ra5K9cuwIdyC+skDfiXWTgPznvetEvXTX1Eg=';"
              " style-src 'self'; img-src 'self' data: blob:;"
              " connect-src 'self' http://127.0.0.1:9980 https://127.0.0.1:8443 http://127.0.0.1:9;"
              " base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    // The generated configuration carries the policy of the files it serves.
    EXPECT_EQ(generate_app_context(served).content_security_policy, content_security_policy(served));
}

TEST(ContentSecurityPolicy, AnAddressThatCannotBeASourceIsLeftOut)
{
    // A value with a semicolon would add a directive; javascript:, text that is no URL and the
    // empty string name no origin. Each is dropped from connect-src while the lookup origin stays.
    // No index.html is served, so script-src has no hash.
    for (const char* address : {"https://a.example; script-src *", "javascript:alert(1)", "not a url", ""}) {
        const auto files = served_ui_files(
            [](std::string_view key) -> std::optional<std::string> {
                return key == "/config.js" ? std::optional<std::string>(k_config_js) : std::nullopt;
            },
            addresses(address, "https://ip.example"));
        EXPECT_EQ(content_security_policy(files),
                  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:;"
                  " connect-src 'self' http://127.0.0.1:9980 https://ip.example;"
                  " base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
            << address;
    }
}

TEST(ConfigThread, RunsNamedWithAnEightMebibyteStack)
{
    char name[32] = {};
    std::size_t stack = 0;
    // The name and stack are read from inside the thread. ASSERT_TRUE requires
    // run_on_config_thread to report success.
    ASSERT_TRUE(run_on_config_thread([&] {
        pthread_getname_np(pthread_self(), name, sizeof name);
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
    }));
    // The system keeps the first 15 bytes of the name.
    EXPECT_STREQ(name, "generated shell");
    EXPECT_EQ(stack, k_config_thread_stack);
}

TEST(ConfigThread, AFailureIsOnePanicLineAndFalse)
{
    test::TempHome home;
    EXPECT_FALSE(run_on_config_thread([] { throw std::runtime_error("no configuration"); }));
    // The log lies under the temporary home. It is read after flush_output so the panic line has
    // been written out.
    flush_output();
    std::ifstream file(home.path() / ".local/share/vestral/logs.txt");
    std::ostringstream text;
    text << file.rdbuf();
    const std::string log = text.str();
    // The log names the thread by its full name, while the system name checked above keeps only 15
    // bytes.
    EXPECT_NE(log.find("] PANIC: thread `generated shell context creation`: no configuration\n"), std::string::npos)
        << log;
    // The first and last PANIC sit at the same position, so, with the find above, exactly one
    // panic line was written.
    EXPECT_EQ(log.find("PANIC"), log.rfind("PANIC"));
}

}  // namespace
}  // namespace vestral
