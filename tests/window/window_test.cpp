// The desktop program as a user meets it: the real window under Xvfb, its
// page driven through WebKitGTK's WebDriver, the agent beside it on
// 127.0.0.1:9980, and the service a local HTTPS mock.

#include "window/desktop_session.h"
#include "window/x_display.h"

#include "support/agent_client.h"
#include "support/mock_server.h"
#include "support/test_ca.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

namespace vestral::window_test {
namespace {

using namespace std::chrono_literals;
using test_support::MockReply;
using test_support::MockServer;
using test_support::RecordedRequest;

// Makes a fresh, private temporary folder for one test. mkdtemp rewrites the trailing XXXXXX of
// the buffer in place, so the writable data() of the string is passed and the same string, now
// naming the created folder, is returned. A failure throws instead of letting a test run in a
// shared or missing folder. Each folder is removed again by TearDown or at the end of the test
// that made it.
std::filesystem::path make_folder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "vestral-window.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp");
    }
    return pattern;
}

// The program's environment: its own HOME and application identifier, the
// service at the mock, no path to a public host, the shell's debug lines, and
// WebDriver allowed to drive the window.
EnvironmentChanges program_environment(const std::filesystem::path& home, const std::string& display,
                                       const std::string& service_url)
{
    // unique_application_id() is drawn once per call, so every environment built here names its
    // own application; ASecondStartPresentsTheFirstWindowAndEnds copies m_environment to give the
    // second start the same id as the first. VESTRAL_CA_FILE points the program at the test CA,
    // which the HTTPS mock is served under.
    return {
        {"HOME", home.string()},
        {"LOCALAPPDATA", std::nullopt},
        {"XDG_CONFIG_HOME", std::nullopt},
        {"DISPLAY", display},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"GDK_BACKEND", "x11"},
        {"NO_AT_BRIDGE", "1"},
        {"G_MESSAGES_DEBUG", "shell"},
        {"VESTRAL_AUTOMATION", "1"},
        {"VESTRAL_APPLICATION_ID", unique_application_id()},
        {"VESTRAL_SERVICE_URL", service_url},
        {"VESTRAL_IP_LOOKUP_URL", "http://127.0.0.1:9/ip"},
        {"VESTRAL_CA_FILE", test_support::test_ca().ca_pem_path()},
        {"VESTRAL_LAN_PROBE", "127.0.0.1:9"},
    };
}

// Reads the program's logs.txt under `home` and keeps each line's text after the first "] ", so
// "[stamp] start: ..." becomes "start: ...". A line without "] " is kept whole, and a missing file
// gives an empty list, which lets callers poll before the program has written anything.
std::vector<std::string> log_messages(const std::filesystem::path& home)
{
    std::ifstream file(home / ".local/share/vestral/logs.txt");
    std::vector<std::string> messages;
    for (std::string line; std::getline(file, line);) {
        const auto stamp_end = line.find("] ");
        messages.push_back(stamp_end == std::string::npos ? line : line.substr(stamp_end + 2));
    }
    return messages;
}

// True once the program itself listens on the agent's port and the agent
// answers there; another program's agent on that port does not count.
bool agent_answers(const WebDriverSession& session, std::chrono::milliseconds limit = 15s)
{
    // Polls until `limit`, with 50 ms between tries; any exception from the pid lookup, the port
    // lists or the HTTP request counts as "not yet".
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        try {
            const auto program = session.program_pid();
            // The three checks together: the program's pid lists 9980 among its listening ports,
            // this test process does not (DesktopWindowWithoutAgentPort holds the port itself),
            // and GET /health on 9980 answers 200.
            if (program && listening_ports(*program).contains(9980) && !listening_ports(::getpid()).contains(9980) &&
                test_support::http_request(9980, "GET", "/health").status == 200) {
                return true;
            }
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// A bridge call from the page, settled into {ok, value} or {ok:false, error}.
std::string invoke_script(const std::string& command, const Json& args)
{
    // The last script argument is the callback that WebDriver's asynchronous execute passes in.
    // The command and its args are dumped as JSON, so quotes inside them stay JS literals. A
    // rejection also reports typeof error, which lets tests tell a plain string error from an
    // Error object.
    return "const done = arguments[arguments.length - 1];"
           "window.__SHELL__.core.invoke(" +
           Json(command).dump() + ", " + args.dump() +
           ").then((value) => done({ ok: true, value }),"
           " (error) => done({ ok: false, error, kind: typeof error }));";
}

// A script that is true once the page shows the element of that id.
std::string shows(const std::string& id)
{
    // The id is dumped as a JSON string, so it is a quoted JS literal; the script gives false both
    // when the element is missing and when it is hidden.
    return "const element = document.getElementById(" + Json(id).dump() + "); return !!element && !element.hidden;";
}

// The ZIP upload the browser tests use, made by the same node module: the
// archive in base64, the preview text of its post, and the page script that
// hands a file to the upload field (arguments: base64, name, type).
Json zip_upload_fixture(const std::filesystem::path& folder)
{
    // With node -e, process.argv[1] and process.argv[2] are the first two extra arguments: the
    // fixture module's path and the JSON file written here.
    const std::filesystem::path written = folder / "zip_fixture.json";
    ChildProcess node(
        {VESTRAL_NODE, "--input-type=module", "-e",
         "const { pathToFileURL } = await import('node:url');"
         "const { writeFileSync } = await import('node:fs');"
         "const f = await import(pathToFileURL(process.argv[1]));"
         "writeFileSync(process.argv[2], JSON.stringify({ zip: (await f.zipWithPost()).toString('base64'),"
         " preview: f.previewText(f.ZIP_POST), script: f.UPLOAD_IN_PAGE_SCRIPT }));",
         VESTRAL_UI_TEST_DIR "/zip_fixture.mjs", written.string()},
        EnvironmentChanges{}, folder / "node.log");
    // Any exit code but 0 from wait_exit throws with node's captured output, so a broken fixture
    // fails the test loudly instead of leaving an unreadable file.
    if (node.wait_exit(30s) != 0) {
        throw std::runtime_error("node could not make the ZIP fixture: " + node.output());
    }
    // The parse throws if node left no valid JSON behind.
    std::ifstream file(written);
    return Json::parse(file);
}

// Each test gets its own temporary folder with a home inside it, an HTTPS mock service, an Xvfb
// display and a program driven through WebDriver, built in that order because the environment
// needs both the display name and the mock's URL.
class DesktopWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_folder = make_folder();
        m_home = m_folder / "home";
        std::filesystem::create_directories(m_home);
        // The default mock knows only the login route: a raw body containing "password":"right"
        // gets 200 with a token, any other login gets 401, and every other target gets 404. Tests
        // that need more routes replace this handler.
        service.set_handler([](const RecordedRequest& request) {
            if (request.target != "/content/auth/login") {
                return MockReply{.status = 404, .body = R"({"detail":"Not Found"})"};
            }
            if (request.body.find(R"("password":"right")") != std::string::npos) {
                return MockReply{.status = 200, .body = R"({"access_token":"tok-1","user":{"name":"Анна"}})"};
            }
            return MockReply{.status = 401, .body = R"({"detail":"Неверный email или пароль"})"};
        });
        // The X server must exist before the environment is built, since DISPLAY comes from it.
        m_xvfb.emplace(m_folder);
        m_environment = program_environment(m_home, m_xvfb->display(), service.base_url());
        start_session();
    }

    // Kept apart from SetUp so TheWindowStartsInThePagesRememberedThemeColour can start the
    // program again on the same home and environment.
    void start_session()
    {
        // emplace ends any session still held before it constructs the new one.
        m_session.emplace(VESTRAL_DESKTOP_BINARY, m_environment, m_folder);
        // The page has loaded its module once the document is complete.
        m_session->wait_until("return document.readyState === 'complete'");
    }

    // Reads program.log in the test folder whole; a missing file gives an empty string.
    std::string program_output() const
    {
        std::ifstream file(m_folder / "program.log");
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // The session goes first so the program ends while its X server still exists; the folder is
    // removed with errors ignored so a leftover file cannot fail the test.
    void TearDown() override
    {
        m_session.reset();
        m_xvfb.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    // run_async lets the page's promise settle, so the result is the {ok, ...} object built by
    // invoke_script.
    Json invoke(const std::string& command, const Json& args) const
    {
        return m_session->run_async(invoke_script(command, args));
    }

    // Declared first, so the mock exists before SetUp reads base_url() and is destroyed after the
    // session and the X server.
    MockServer service;
    std::filesystem::path m_folder;
    std::filesystem::path m_home;
    std::optional<Xvfb> m_xvfb;
    EnvironmentChanges m_environment;
    std::optional<WebDriverSession> m_session;
};

TEST_F(DesktopWindow, OpensTheWindowOnItsOwnPageAndStartsTheAgent)
{
    EXPECT_EQ(m_session->run("return location.href"), "shell://localhost/index.html");
    EXPECT_EQ(m_session->run("return location.origin"), "shell://localhost");

    const XDisplay x(m_xvfb->display());
    std::optional<XTopLevel> window;
    std::size_t colours = 0;
    // The result is not asserted here; the assertions below report whichever of the window or its
    // colours never appeared.
    eventually([&] {
        window = x.find("Vestral");
        // At least two distinct colours means the window shows more than a blank fill.
        colours = window ? x.distinct_colours(*window) : 0;
        return colours >= 2;
    });
    ASSERT_TRUE(window) << "no viewable window titled Vestral";
    EXPECT_EQ(window->width, 960);
    EXPECT_EQ(window->height, 720);
    EXPECT_GE(colours, 2u) << "the window shows a blank picture";
    const Json rect = m_session->command("GET", "/window/rect");
    EXPECT_EQ(rect["width"], 960);
    EXPECT_EQ(rect["height"], 720);

    ASSERT_TRUE(agent_answers(*m_session));
    // Only the first line is fixed in place; the agent's spawn line may come anywhere after it.
    const auto messages = log_messages(m_home);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], "start: desktop mode (Shell + agent :9980)");
    EXPECT_NE(std::find(messages.begin() + 1, messages.end(), "shell setup: spawning local agent"), messages.end())
        << testing::PrintToString(messages);

    // The bridge: invoke and the URL plugin, and no notification member.
    EXPECT_EQ(m_session->run("return [typeof __SHELL__.core.invoke, typeof __SHELL__.shell.open,"
                             " 'notification' in __SHELL__]"),
              Json::parse(R"(["function", "function", false])"));
}

// The page may call client_log and ob_login but not get_key, and a message posted straight to the
// channel, without the bridge script's key, is refused.
TEST_F(DesktopWindow, ThePageReachesOnlyTheGrantedCommandsWithTheRunsKey)
{
    // A message holding "password" is logged with that word masked, as "user *** typed" in the
    // expected lines below.
    Json answer = invoke("client_log", {{"message", "user password typed"}, {"level", "warn"}});
    EXPECT_EQ(answer, Json::parse(R"({"ok":true,"value":null})"));
    answer = invoke("client_log", {{"message", "plain"}});
    EXPECT_EQ(answer["ok"], true);

    // The email's spaces reach the service unchanged (see the first recorded body), while the log
    // line shows it trimmed.
    answer = invoke("ob_login", {{"email", " anna@example.com "}, {"password", "right"}});
    EXPECT_EQ(answer, Json::parse(R"({"ok":true,"value":{"_http_status":200,"access_token":"tok-1",)"
                                  R"("user":{"name":"Анна"}}})"));
    answer = invoke("ob_login", {{"email", "anna@example.com"}, {"password", "wrong"}});
    EXPECT_EQ(answer, Json::parse(R"({"ok":false,"error":"401: \"Неверный email или пароль\"","kind":"string"})"));
    // The call without a password is refused by argument checking, so it never reaches the
    // service.
    answer = invoke("ob_login", {{"email", "anna@example.com"}});
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], "invalid args `password` for command `ob_login`: missing required key");

    answer = invoke("get_key", {{"platform", "telegram_1"}});
    EXPECT_EQ(answer, Json::parse(R"({"ok":false,"error":"command get_key not allowed on window \"main\"",)"
                                  R"("kind":"string"})"));

    // The channel itself, without the key the bridge's script carries.
    answer = m_session->run_async(
        "const done = arguments[arguments.length - 1];"
        "window.webkit.messageHandlers.__shell_ipc.postMessage("
        "  JSON.stringify({ cmd: 'client_log', args: { message: 'no key here' } }))"
        ".then((text) => done(JSON.parse(text)), (error) => done({ ok: false, error: String(error) }));");
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], "the call does not come from a page of this application");

    // Two requests: the right and the wrong login; the call missing its password made none.
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, R"({"email":" anna@example.com ","password":"right"})");

    const auto messages = log_messages(m_home);
    const std::vector<std::string> expected{
        "ui[warn]: user *** typed",
        "ui[info]: plain",
        "shell ob_login email=anna@example.com",
        R"(shell ob_login status=200 keys=Some(["access_token", "user"]))",
        "shell ob_login email=anna@example.com",
        R"(shell ob_login status=401 keys=Some(["detail"]))",
    };
    // Only the page's ui[...] lines and the ob_login lines are compared, so other lines the
    // program writes cannot disturb the order.
    std::vector<std::string> commands;
    for (const auto& message : messages) {
        if (message.starts_with("ui[") || message.starts_with("shell ob_login")) {
            commands.push_back(message);
        }
    }
    EXPECT_EQ(commands, expected);
    // No log line may hold the refused call's text, the issued token or the password.
    for (const auto& message : messages) {
        EXPECT_EQ(message.find("no key here"), std::string::npos);
        EXPECT_EQ(message.find("tok-1"), std::string::npos);
        EXPECT_EQ(message.find("right"), std::string::npos);
    }
}

// Fetches six paths at once; Promise.all keeps the results in the order of the array, so index 0
// is /status, 1 /index.html, 2 /, 3 /app.js, 4 /config.js and 5 the vendored JSZip.
TEST_F(DesktopWindow, ServesTheEmbeddedFilesToItsOwnOrigin)
{
    const Json answer = m_session->run_async(R"JS(
        const done = arguments[arguments.length - 1];
        const get = async (path) => {
          const reply = await fetch(path);
          return { status: reply.status, type: reply.headers.get("content-type"),
                   policy: reply.headers.get("content-security-policy"), text: await reply.text() };
        };
        Promise.all(["/status", "/index.html", "/", "/app.js", "/config.js", "/vendor/jszip.min.js"].map(get))
          .then(done, (error) => done(String(error)));
    )JS");
    ASSERT_TRUE(answer.is_array()) << answer;
    const Json& status = answer[0];
    const Json& index = answer[1];
    EXPECT_EQ(status["status"], 200);
    EXPECT_EQ(status["type"], "text/html");
    // /status and / are served the same text as /index.html.
    EXPECT_EQ(status["text"], index["text"]);
    EXPECT_NE(index["text"].get<std::string>().find("<html"), std::string::npos);
    EXPECT_EQ(answer[2]["text"], index["text"]);
    EXPECT_EQ(answer[3]["status"], 200);
    EXPECT_EQ(answer[3]["type"], "text/javascript");
    // JSZip comes from node_modules at build time.
    EXPECT_EQ(answer[5]["type"], "text/javascript");
    EXPECT_NE(answer[5]["text"].get<std::string>().find("JSZip"), std::string::npos);
    // The window's config.js names the mock service and no public lookup.
    const std::string config = answer[4]["text"];
    // config.js is expected to carry the mock's own base URL, so it is made for this program's
    // environment.
    EXPECT_NE(config.find("export const SITE_BASE = \"" + service.base_url() + "\";"), std::string::npos) << config;
    EXPECT_NE(config.find("export const IP_LOOKUP_URL = \"http://127.0.0.1:9/ip\";"), std::string::npos) << config;
    // Every file comes with the page's policy, which names the same service.
    const std::string policy = index["policy"].is_string() ? index["policy"].get<std::string>() : "";
    EXPECT_NE(policy.find("connect-src 'self' http://127.0.0.1:9980 " + service.base_url() + " http://127.0.0.1:9;"),
              std::string::npos)
        << policy;
    // app.js carries the same policy header as the page.
    EXPECT_EQ(answer[3]["policy"], policy);
}

// Checks that the page's hashed early script ran while an injected script and a fetch to an
// unlisted host are both stopped and reported.
TEST_F(DesktopWindow, ThePageRunsUnderItsContentSecurityPolicy)
{
    // The page's own early theme script ran (it is allowed by its hash): the
    // document no longer carries the "system" placeholder.
    const Json theme = m_session->run("return document.documentElement.getAttribute('data-theme')");
    // Only the two resolved themes count; the placeholder "system" left in place means the early
    // script did not run.
    EXPECT_TRUE(theme == "dark" || theme == "light") << theme;
    // A script put into the page, and a fetch to a host the page does not
    // use, are refused and reported as violations.
    const Json probe = m_session->run_async(R"JS(
        const done = arguments[arguments.length - 1];
        const violations = [];
        document.addEventListener("securitypolicyviolation", (event) => violations.push(event.violatedDirective));
        const script = document.createElement("script");
        script.textContent = "window.__injected = true;";
        document.head.append(script);
        fetch("http://127.0.0.2:9/elsewhere").then(() => "fetched", (error) => "refused").then((fetched) =>
          setTimeout(() => done({ ran: window.__injected === true, fetched, violations }), 200));
    )JS");
    // The injected script did not set its flag, and the fetch was rejected.
    EXPECT_EQ(probe["ran"], false) << probe;
    EXPECT_EQ(probe["fetched"], "refused") << probe;
    ASSERT_TRUE(probe["violations"].is_array()) << probe;
    std::set<std::string> directives;
    for (const auto& directive : probe["violations"]) {
        // Only the text before the first space counts, and the check below accepts either
        // script-src or script-src-elem, since the browser may report either one.
        directives.insert(directive.get<std::string>().substr(0, directive.get<std::string>().find(' ')));
    }
    EXPECT_TRUE(directives.contains("script-src") || directives.contains("script-src-elem")) << probe;
    EXPECT_TRUE(directives.contains("connect-src")) << probe;
}

// Installs a recorder as the default http and https handler under this HOME, then checks that
// shell.open refuses a javascript: address, a _blank https link reaches the recorder, a _blank
// file: link is not handed over, and a link without a target stays in the window.
TEST_F(DesktopWindow, BlankLinksOpenInTheDefaultApplication)
{
    // The default application for web addresses under this HOME records what
    // it is asked to open.
    const std::filesystem::path opened = m_folder / "opened.txt";
    const std::filesystem::path recorder = m_folder / "record-uri";
    // The script appends each address it is given to opened.txt, one per line.
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
    // owner_all includes execute, so the desktop entry's Exec can run the script.
    std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(m_home / ".local/share/applications");
    std::filesystem::create_directories(m_home / ".config");
    std::ofstream(m_home / ".local/share/applications/vestral-test-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\nExec=" << recorder.string()
        << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n";
    // mimeapps.list makes the recorder's desktop entry the default for both schemes.
    std::ofstream(m_home / ".config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=vestral-test-recorder.desktop\n"
           "x-scheme-handler/http=vestral-test-recorder.desktop\n";

    const Json refused = m_session->run_async(
        "const done = arguments[arguments.length - 1];"
        "__SHELL__.shell.open('javascript:alert(1)').then(() => done('opened'), (error) => done(error));");
    // The refusal quotes the pattern an address must match; javascript: matches none of its
    // mailto, tel or http(s) branches.
    EXPECT_EQ(refused, R"(the address does not match the allowed pattern ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");

    m_session->run(R"JS(
        const link = (href, target) => {
          const a = document.createElement("a");
          a.href = href;
          if (target) a.target = target;
          const label = document.createElement("span");
          label.textContent = href;
          a.append(label);
          document.body.append(a);
          return label;
        };
        link("file:///etc/hostname", "_blank").click();
        link("https://127.0.0.1:9/outside", "_blank").click();
    )JS");
    // Polls up to 10 s, every 100 ms, until the recorder has written anything.
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::string text;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream file(opened);
        std::ostringstream read;
        read << file.rdbuf();
        if (!(text = read.str()).empty()) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    // Exactly one line: the https address; the file: link was not handed to the recorder.
    EXPECT_EQ(text, "https://127.0.0.1:9/outside\n");
    EXPECT_EQ(m_session->run("return location.href"), "shell://localhost/index.html");

    // Without the target the link navigates inside the window.
    m_session->run("const a = document.createElement('a'); a.href = '/index.html?inside'; document.body.append(a);"
                   "a.click();");
    // Polls up to 10 s for the in-window navigation; reading location can throw while the old page
    // is replaced.
    const auto navigated = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < navigated) {
        try {
            if (m_session->run("return location.href") == "shell://localhost/index.html?inside") {
                break;
            }
        } catch (const std::exception&) {
            // The page is being replaced.
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(m_session->run("return location.href"), "shell://localhost/index.html?inside");
}

TEST_F(DesktopWindow, APageFromElsewhereGetsNoBridge)
{
    MockServer site(MockServer::Mode::Http);
    site.set_handler([](const RecordedRequest&) {
        return MockReply{.status = 200,
                         .body = "<!DOCTYPE html><title>elsewhere</title><p>elsewhere</p>",
                         .content_type = "text/html"};
    });
    // WebDriver's navigate command loads the other site into the same window.
    m_session->command("POST", "/url", {{"url", site.base_url() + "/"}});
    EXPECT_EQ(m_session->run("return location.origin"), site.base_url());
    EXPECT_EQ(m_session->run("return typeof window.__SHELL__"), "undefined");
    const Json answer = m_session->run_async(
        "const done = arguments[arguments.length - 1];"
        "const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__shell_ipc;"
        "if (!channel) { done('no channel'); } else {"
        "  channel.postMessage(JSON.stringify({ cmd: 'client_log', args: { message: 'from elsewhere' } }))"
        "    .then((text) => done(JSON.parse(text).error), (error) => done(String(error))); }");
    // Either answer is accepted: the channel is absent, or it exists but refuses the call; the log
    // check below confirms nothing was written either way.
    EXPECT_TRUE(answer == "no channel" || answer == "the call does not come from a page of this application") << answer;
    for (const auto& message : log_messages(m_home)) {
        EXPECT_EQ(message.find("from elsewhere"), std::string::npos);
    }
}

// Drives the consent and login screens by hand and checks the single login request, the agent's
// device registration with the new token, and the page's lines mirrored into logs.txt.
TEST_F(DesktopWindow, TheEmbeddedPageLogsInThroughTheBridgeAndMirrorsItsLog)
{
    // The login answers with a token, tenant and client, and the agent's register call succeeds;
    // all else is 404.
    service.set_handler([](const RecordedRequest& request) {
        if (request.target == "/content/auth/login") {
            return MockReply{.body = R"({"token":"tok-window","tenant_id":"t-7","client_id":"c-7"})"};
        }
        if (request.target == "/api/agent/register") {
            return MockReply{.body = R"({"ok":true})"};
        }
        return MockReply{.status = 404, .body = R"({"detail":"Not Found"})"};
    });

    // A first start shows the consent screen of the embedded page.
    EXPECT_EQ(m_session->run("return location.href"), "shell://localhost/index.html");
    ASSERT_TRUE(m_session->wait_until(shows("consentScreen")));
    EXPECT_EQ(m_session->run("return [document.getElementById('loginScreen').hidden,"
                             " document.getElementById('consentContinueBtn').disabled]"),
              Json::parse("[true, true]"));
    m_session->click("#consentCheckbox");
    m_session->click("#consentContinueBtn");
    ASSERT_TRUE(m_session->wait_until(shows("loginScreen")));

    // The page sends the email trimmed, as the recorded login body below shows, unlike the direct
    // ob_login call in ThePageReachesOnlyTheGrantedCommandsWithTheRunsKey.
    m_session->type("#loginEmail", " anna@example.org ");
    m_session->type("#loginPassword", "pw-window-1");
    m_session->click("#loginForm button[type=submit]");
    ASSERT_TRUE(m_session->wait_until(shows("mainScreen")));
    EXPECT_EQ(m_session->run("return document.getElementById('greeting').textContent"), "Привет, Anna!");

    // The bridge's answer settled the login: one request to the service, and
    // the session handed over to the agent, which registers the device with it.
    std::vector<RecordedRequest> requests;
    // Registration comes from the agent some time after the page shows its main screen, so the
    // requests are polled.
    ASSERT_TRUE(eventually([&] {
        requests = service.requests();
        return std::any_of(requests.begin(), requests.end(),
                           [](const RecordedRequest& r) { return r.target == "/api/agent/register"; });
    })) << "the agent did not register the device";
    std::vector<std::string> logins;
    for (const auto& request : requests) {
        if (request.target == "/content/auth/login") {
            logins.push_back(request.body);
        } else if (request.target == "/api/agent/register") {
            // The agent registers with the token the login returned.
            EXPECT_EQ(request.header("Authorization"), "Bearer tok-window");
        }
    }
    EXPECT_EQ(logins, std::vector<std::string>{R"({"email":"anna@example.org","password":"pw-window-1"})"});

    // The page's own lines reach logs.txt through client_log.
    const std::string mirrored = "ui[info]: Вход OK via shell://ob_login token=yes";
    std::vector<std::string> messages;
    // The result is not asserted; the loop below names each expected line that is missing.
    eventually([&] {
        messages = log_messages(m_home);
        return std::find(messages.begin(), messages.end(), mirrored) != messages.end();
    });
    for (const std::string& line : {
             std::string("ui[info]: Согласие на локальное хранение ключей принято"),
             std::string("ui[info]: Вход старт: email=anna@example.org protocol=shell: host=localhost shell=true"
                         " capacitor=false"),
             std::string("ui[info]: Вход: Shell invoke ob_login"),
             std::string("shell ob_login email=anna@example.org"),
             mirrored,
         }) {
        EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end())
            << line << "\n"
            << testing::PrintToString(messages);
    }
    // Neither the token nor the password may appear in any log line.
    for (const auto& message : messages) {
        EXPECT_EQ(message.find("tok-window"), std::string::npos) << message;
        EXPECT_EQ(message.find("pw-window-1"), std::string::npos) << message;
    }
}

// The ZIP made by the node fixture is handed to the page's upload field, and the preview must show
// the text the fixture expects for its post.
TEST_F(DesktopWindow, AZipUploadShowsItsFirstJsonEntryThroughTheEmbeddedJsZip)
{
    const Json fixture = zip_upload_fixture(m_folder);
    // Consented and logged in, as the page keeps it.
    m_session->run(
        "localStorage.setItem('keys_storage_consent_v1', '1'); localStorage.setItem('auth_token', 'ob:t-7');");
    // The page is reloaded so it reads the consent and token just put into local storage.
    m_session->command("POST", "/refresh", Json::object());
    ASSERT_TRUE(m_session->wait_until(shows("mainScreen")));

    // The fixture's script takes its arguments as base64, file name and MIME type.
    m_session->run(fixture.at("script"), {fixture.at("zip"), "bundle.zip", "application/zip"});
    ASSERT_TRUE(m_session->wait_until(shows("previewCard")));
    EXPECT_EQ(m_session->run("return document.getElementById('previewBox').textContent"), fixture.at("preview"));
}

// Counts the lines equal to `line` exactly, not those that merely contain it.
std::size_t count_of(const std::vector<std::string>& messages, const std::string& line)
{
    return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), line));
}

// A second start with the same application id must bring the first window forward, exit with 0,
// open no window of its own and start no second agent.
TEST_F(DesktopWindow, ASecondStartPresentsTheFirstWindowAndEnds)
{
    ASSERT_TRUE(agent_answers(*m_session));
    const XDisplay x(m_xvfb->display());
    std::optional<XTopLevel> window;
    ASSERT_TRUE(eventually([&] { return (window = x.find("Vestral")).has_value(); }));
    // Focus is moved away first, so its return to the window can be observed.
    x.unfocus();
    ASSERT_NE(x.focused(), window->id);

    // Started by the user, as the first one would have been without a driver.
    EnvironmentChanges by_hand = m_environment;
    // The second start copies the first one's environment, so it shares its application id, but
    // without automation.
    by_hand["VESTRAL_AUTOMATION"] = std::nullopt;
    ChildProcess second({VESTRAL_DESKTOP_BINARY}, by_hand, m_folder / "second.log");
    EXPECT_EQ(second.wait_exit(20s), 0) << second.output();
    EXPECT_TRUE(eventually([&] { return x.focused() == window->id; })) << "the first window did not come forward";
    EXPECT_EQ(x.find_all("Vestral").size(), 1u);
    // The line appears in the first program's output, which handled the second start's request.
    EXPECT_NE(program_output().find("another start of the program: presenting its window"), std::string::npos);

    // The second start ran no agent of its own, and the first one still serves.
    const auto messages = log_messages(m_home);
    // Both starts log the start line, but only the first spawns an agent.
    EXPECT_EQ(count_of(messages, "start: desktop mode (Shell + agent :9980)"), 2u) << testing::PrintToString(messages);
    EXPECT_EQ(count_of(messages, "shell setup: spawning local agent"), 1u) << testing::PrintToString(messages);
    for (const auto& message : messages) {
        EXPECT_FALSE(message.starts_with("PANIC: ")) << message;
    }
    // The first program still serves both the agent and the bridge after the second one ended.
    EXPECT_TRUE(agent_answers(*m_session));
    EXPECT_EQ(invoke("client_log", {{"message", "still the first"}}), Json::parse(R"({"ok":true,"value":null})"));
}

// The dialog that the close question opens over the window.
std::optional<XTopLevel> close_question_of(const XDisplay& x, const XTopLevel& window)
{
    // The dialog is recognised among windows titled "Vestral" by its transient_for naming the main
    // window; the first such window is returned, or nullopt if there is none.
    for (const XTopLevel& candidate : x.find_all("Vestral")) {
        if (candidate.transient_for == window.id) {
            return candidate;
        }
    }
    return std::nullopt;
}

// A post the mock never answers keeps a publication in flight, so closing asks first; waiting
// keeps the window, and closing anyway ends it and logs the post whose outcome is unknown.
TEST_F(DesktopWindow, ClosingWhileAPostIsSentAsksFirstAndLogsThePostWhenClosedAnyway)
{
    // The website channel's endpoint takes the post and never answers.
    service.set_handler([](const RecordedRequest& request) {
        if (request.target == "/hook") {
            return MockReply{.hang = true};
        }
        return MockReply{.status = 404, .body = R"({"detail":"Not Found"})"};
    });
    ASSERT_TRUE(agent_answers(*m_session));
    // Saves a website channel key with the agent whose api_key is the mock's /hook address, so
    // publishing to website_1 posts there.
    const auto saved = test_support::http_request(9980, "POST", "/key", {{"Content-Type", "application/json"}},
                                                  R"({"platform":"website_1","api_key":")" + service.base_url() +
                                                      R"(/hook","extra":"custom|tok"})");
    ASSERT_EQ(saved.body, R"({"status":"ok","platform":"website_1","message":"Key saved successfully"})");

    const XDisplay x(m_xvfb->display());
    std::optional<XTopLevel> window;
    ASSERT_TRUE(eventually([&] { return (window = x.find("Vestral")).has_value(); }));
    // Nothing is on its way: the window closes at once is tested by every
    // other test's end; here a post is sent by the page first.
    m_session->run(R"JS(
        window.__sent = fetch("http://127.0.0.1:9980/publish", { method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ publish_id: "p-slow", title: "Медленный пост", text: "Текст",
                                 platforms: ["website_1"] }) });
    )JS");
    // Once the mock has received the request, the post is surely in flight when the close is asked
    // for.
    ASSERT_TRUE(service.wait_for_requests(1, 15s));

    x.ask_to_close(*window);
    std::optional<XTopLevel> question;
    ASSERT_TRUE(eventually([&] { return (question = close_question_of(x, *window)).has_value(); })) << program_output();
    EXPECT_NE(program_output().find("close question shown: Пост ещё отправляется «Медленный пост» отправляется в "
                                    "website_1. Если закрыть окно сейчас, отправка прервётся, и неизвестно, дойдёт "
                                    "ли пост до канала."),
              std::string::npos)
        << program_output();

    // Waiting (Escape, as Return would) keeps the window.
    x.press(*question, XDisplay::Key::Escape);
    ASSERT_TRUE(eventually([&] { return !close_question_of(x, *window); }));
    EXPECT_TRUE(x.find("Vestral"));
    EXPECT_NE(program_output().find("close question answered: wait"), std::string::npos);

    // Closing anyway: the button beside the focused "wait".
    x.ask_to_close(*window);
    ASSERT_TRUE(eventually([&] { return (question = close_question_of(x, *window)).has_value(); }));
    // Left moves focus from the focused "wait" button to the close button; the short pause lets
    // the focus move before Return presses it.
    x.press(*question, XDisplay::Key::Left);
    std::this_thread::sleep_for(200ms);
    x.press(*question, XDisplay::Key::Return);
    EXPECT_TRUE(eventually([&] { return x.find_all("Vestral").empty(); })) << program_output();
    // The logged line names the publish id, title and channels of the interrupted post.
    const std::string line = R"(window closed while publishing "p-slow" (title "Медленный пост", channels )"
                             R"(["website_1"]): its outcome is not known)";
    std::vector<std::string> messages;
    EXPECT_TRUE(eventually([&] {
        messages = log_messages(m_home);
        return std::find(messages.begin(), messages.end(), line) != messages.end();
    })) << testing::PrintToString(messages);
}

// On a light desktop the window starts light; after the page picks the dark theme, the program
// records it in window-theme.ini, and the next start paints the dark background.
TEST_F(DesktopWindow, TheWindowStartsInThePagesRememberedThemeColour)
{
    // A light desktop: the page follows it, until the user picks the dark theme.
    EXPECT_NE(program_output().find("window background #f3faf6"), std::string::npos) << program_output();
    const std::filesystem::path memory = m_home / ".local/share/vestral-webview/window-theme.ini";
    // The reload is deferred with setTimeout so the script returns to the driver before the page
    // is replaced.
    m_session->run("localStorage.setItem('vl_theme', 'dark'); setTimeout(() => location.reload(), 0);");
    ASSERT_TRUE(m_session->wait_until("return document.documentElement.getAttribute('data-theme') === 'dark'"));
    std::string kept;
    EXPECT_TRUE(eventually([&] {
        std::ifstream file(memory);
        std::ostringstream text;
        text << file.rdbuf();
        kept = text.str();
        return kept.find("light-desktop=#0a1a1a") != std::string::npos;
    })) << kept;

    // The next start paints the window and the view dark from the first frame.
    m_session.reset();
    // The old log is removed so the search after the restart sees only the second start's lines.
    std::filesystem::remove(m_folder / "program.log");
    start_session();
    EXPECT_NE(program_output().find("window background #0a1a1a"), std::string::npos) << program_output();
}

// The agent's port is taken before the program starts.
class DesktopWindowWithoutAgentPort : public DesktopWindow {
protected:
    void SetUp() override
    {
        m_taken.emplace(m_io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 9980));
        DesktopWindow::SetUp();
    }

    // Declared before m_taken, so the acceptor is destroyed before the io_context it uses.
    boost::asio::io_context m_io;
    std::optional<boost::asio::ip::tcp::acceptor> m_taken;
};

TEST_F(DesktopWindowWithoutAgentPort, TheWindowSaysWhoHoldsThePortAndWhatToDo)
{
    std::vector<std::string> panics;
    const auto until = std::chrono::steady_clock::now() + 10s;
    // Polls logs.txt up to 10 s for the first PANIC line; the count below then requires exactly
    // one.
    while (panics.empty() && std::chrono::steady_clock::now() < until) {
        for (const auto& message : log_messages(m_home)) {
            if (message.starts_with("PANIC: ")) {
                panics.push_back(message);
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(panics.size(), 1u);
    // The panic names the agent's task and the OS error for a port in use.
    EXPECT_TRUE(panics[0].starts_with("PANIC: task `local agent` spawned at src/main/main.cpp:")) << panics[0];
    EXPECT_NE(panics[0].find("Address already in use"), std::string::npos) << panics[0];

    // This test holds the port: the window names it, in place of a page
    // with no agent behind it.
    ASSERT_TRUE(m_session->wait_until("const title = document.getElementById('noticeTitle'); return !!title && "
                                      "title.textContent === 'Порт 9980 занят';"))
        << program_output();
    const Json texts = m_session->run(
        "return Array.from(document.querySelectorAll('.notice-text'), (p) => p.textContent)");
    ASSERT_EQ(texts.size(), 2u) << texts;
    const std::string pid = std::to_string(::getpid());
    // The first NUL-separated field of this process's cmdline is its argv[0]; its file name is the
    // program name the notice must show, next to this test's pid.
    std::ifstream cmdline("/proc/self/cmdline");
    std::string argv0;
    std::getline(cmdline, argv0, '\0');
    const std::string program = std::filesystem::path(argv0).filename().string();
    EXPECT_EQ(texts[0], "Агент Vestral работает на адресе 127.0.0.1:9980, но этот порт уже занят программой «" +
                            program + "» (PID " + pid +
                            "). Пока он занят, окно не может публиковать посты и хранить ключи каналов.");
    // The second text suggests the command that frees the port held by this pid.
    EXPECT_NE(texts[1].get<std::string>().find("«kill " + pid + "»"), std::string::npos) << texts[1];
    EXPECT_EQ(m_session->run("return document.title"), "Vestral");
}

// With a dark GTK preference in the home's settings.ini, no frame sampled from the window's
// mapping until 2 s after the page loaded may be 20% or more light.
TEST(DesktopProgramTheme, ADarkPageOnADarkDesktopShowsNoLightFrame)
{
    const std::filesystem::path folder = make_folder();
    const std::filesystem::path home = folder / "home";
    std::filesystem::create_directories(home / ".config/gtk-3.0");
    std::ofstream(home / ".config/gtk-3.0/settings.ini") << "[Settings]\ngtk-application-prefer-dark-theme=1\n";
    const Xvfb xvfb(folder);
    EnvironmentChanges environment = program_environment(home, xvfb.display(), "http://127.0.0.1:9");
    // Started without automation, so no WebDriver session is involved.
    environment["VESTRAL_AUTOMATION"] = std::nullopt;
    const XDisplay x(xvfb.display());
    ChildProcess program({VESTRAL_DESKTOP_BINARY}, environment, folder / "program.log");

    // Every frame from the moment the window maps until well after the
    // page has painted: none is mostly light.
    std::optional<XTopLevel> window;
    ASSERT_TRUE(eventually([&] { return (window = x.find("Vestral")).has_value(); }, 20s)) << program.output();
    const auto loaded = [&] {
        return program.output().find("page load finished: shell://localhost/index.html") != std::string::npos;
    };
    const auto limit = std::chrono::steady_clock::now() + 20s;
    std::optional<std::chrono::steady_clock::time_point> until;
    std::size_t frames = 0;
    double lightest = 0.0;
    // Samples without pausing and keeps the lightest share seen. Until the page has loaded, the
    // loop runs up to the 20 s limit; after that it stops 2 s after the load line appears.
    while (std::chrono::steady_clock::now() < (until ? *until : limit)) {
        lightest = std::max(lightest, x.light_share(*window));
        ++frames;
        if (!until && loaded()) {
            until = std::chrono::steady_clock::now() + 2s;
        }
    }
    // An empty `until` means the page never finished loading within the limit.
    EXPECT_TRUE(until) << program.output();
    EXPECT_LT(lightest, 0.2) << frames << " frames";
    // The page itself is dark.
    EXPECT_LT(x.light_share(*window), 0.2);
    EXPECT_NE(program.output().find("window background #0a1a1a"), std::string::npos) << program.output();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// With no display variables set, the program exits with 1, logs its start line and one FATAL line,
// and prints the same reason in Russian.
TEST(DesktopProgram, WithoutADisplayItEndsWithOneFatalLine)
{
    const std::filesystem::path folder = make_folder();
    EnvironmentChanges environment{{"HOME", folder.string()},
                                   {"LOCALAPPDATA", std::nullopt},
                                   {"DISPLAY", std::nullopt},
                                   {"WAYLAND_DISPLAY", std::nullopt}};
    ChildProcess program({VESTRAL_DESKTOP_BINARY}, environment, folder / "program.log");
    EXPECT_EQ(program.wait_exit(15s), 1);

    const auto messages = log_messages(folder);
    ASSERT_EQ(messages.size(), 2u) << testing::PrintToString(messages);
    EXPECT_EQ(messages[0], "start: desktop mode (Shell + agent :9980)");
    EXPECT_TRUE(messages[1].starts_with("FATAL shell run error: ")) << messages[1];
    const std::string output = program.output();
    // 23 is the length of "FATAL shell run error: ", so the substring is the bare reason, which
    // the printed line must repeat.
    EXPECT_NE(output.find("Ошибка запуска Shell: " + messages[1].substr(23) + "\n"), std::string::npos) << output;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace
}  // namespace vestral::window_test
