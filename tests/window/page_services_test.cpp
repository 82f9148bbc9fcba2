// What the window gives its page beyond the bridge, as a user meets it in
// the real window under Xvfb: reminders on the desktop, downloads in the
// Downloads folder, the page's language, dialogs, the file chooser, a page
// that crashes, and the emoji of its badges.

#include "window/desktop_session.h"
#include "window/notification_service.h"
#include "window/x_display.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace vestral::window_test {
namespace {

using namespace std::chrono_literals;

std::filesystem::path make_folder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "vestral-page.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp");
    }
    return pattern;
}

std::string read_text(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string shows(const std::string& id)
{
    return "const element = document.getElementById(" + Json(id).dump() + "); return !!element && !element.hidden;";
}

// Today's date in UTC as the page names its log export.
std::string utc_date()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

// The web processes that serve pages of the program started under `home`.
std::vector<pid_t> web_processes_of(const std::filesystem::path& home)
{
    std::vector<pid_t> found;
    const std::string wanted = "HOME=" + home.string();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        if (read_text(entry.path() / "comm") != "WebKitWebProces\n") {
            continue;
        }
        const std::string environ = read_text(entry.path() / "environ");
        std::istringstream variables(environ);
        for (std::string variable; std::getline(variables, variable, '\0');) {
            if (variable == wanted) {
                found.push_back(static_cast<pid_t>(std::stoi(name)));
                break;
            }
        }
    }
    return found;
}

class WindowPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_folder = make_folder();
        m_home = m_folder / "home";
        std::filesystem::create_directories(m_home / ".config");
        // The user's Downloads folder is named but not made yet.
        std::ofstream(m_home / ".config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n";
        m_notices.emplace();
        m_xvfb.emplace(m_folder);
        m_session.emplace(VESTRAL_DESKTOP_BINARY, program_environment(Driven::Yes), m_folder);
        m_session->wait_until("return document.readyState === 'complete'");
    }

    enum class Driven { No, Yes };

    EnvironmentChanges program_environment(Driven driven) const
    {
        EnvironmentChanges environment{
            {"HOME", m_home.string()},
            {"LOCALAPPDATA", std::nullopt},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"LANG", "C.UTF-8"},
            {"LC_ALL", std::nullopt},
            {"LANGUAGE", std::nullopt},
            {"DISPLAY", m_xvfb->display()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", "1"},
            {"G_MESSAGES_DEBUG", "shell"},
            {"VESTRAL_AUTOMATION", "1"},
            {"VESTRAL_APPLICATION_ID", unique_application_id()},
            {"VESTRAL_SERVICE_URL", "http://127.0.0.1:9"},
            {"VESTRAL_IP_LOOKUP_URL", "http://127.0.0.1:9/ip"},
            {"VESTRAL_LAN_PROBE", "127.0.0.1:9"},
        };
        if (driven == Driven::No) {
            environment["VESTRAL_AUTOMATION"] = std::nullopt;
        }
        return environment;
    }

    void TearDown() override
    {
        m_session.reset();
        m_xvfb.reset();
        m_notices.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    // The dashboard of a user who has consented and logged in before.
    void open_dashboard() const
    {
        m_session->run("localStorage.setItem('keys_storage_consent_v1', '1');"
                       " localStorage.setItem('auth_token', 'ob:t-7');");
        m_session->command("POST", "/refresh", Json::object());
        ASSERT_TRUE(m_session->wait_until(shows("mainScreen")));
    }

    std::string program_output() const { return read_text(m_folder / "program.log"); }

    std::filesystem::path m_folder;
    std::filesystem::path m_home;
    std::optional<NotificationService> m_notices;
    std::optional<Xvfb> m_xvfb;
    std::optional<WebDriverSession> m_session;
};

TEST_F(WindowPage, AScheduledPostsReminderReachesTheDesktop)
{
    open_dashboard();
    EXPECT_EQ(m_session->run("return Notification.permission"), "default");
    m_session->click("#btnManualPost");
    ASSERT_TRUE(m_session->wait_until(shows("manualPostCard")));
    m_session->type("#manualTitle", "Вебинар");
    m_session->type("#manualText", "Текст поста");
    m_session->click("#manualChannels input[type=checkbox]");
    // The reminder comes five minutes before the scheduled time: three
    // seconds from now.
    m_session->run(R"JS(
        const at = new Date(Date.now() + 5 * 60 * 1000 + 3000);
        const pad = (n) => String(n).padStart(2, "0");
        document.getElementById("manualSchedule").value =
          `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())}` +
          `T${pad(at.getHours())}:${pad(at.getMinutes())}:${pad(at.getSeconds())}`;
    )JS");
    m_session->click("#btnManualSchedule");

    const std::vector<Notice> notices = m_notices->wait_for("Напоминание", 20s);
    std::vector<Notice> reminders;
    for (const Notice& notice : notices) {
        if (notice.summary == "Напоминание") {
            reminders.push_back(notice);
        }
    }
    ASSERT_EQ(reminders.size(), 1u) << program_output();
    EXPECT_EQ(reminders[0].body, "Через 5 минут: Вебинар");
    EXPECT_EQ(m_session->run("return Notification.permission"), "granted");
}

TEST_F(WindowPage, TheLogExportLandsInTheDownloadsFolderUnderAFreeName)
{
    open_dashboard();
    const std::string first = R"({"t":"2026-12-16T10:00:01.000Z","level":"info","message":"Вход OK","extra":null})";
    const std::string second =
        R"({"t":"2026-12-16T09:00:00.000Z","level":"error","message":"Публикация x → telegram_1",)"
        R"("extra":{"publish_id":"x","status":"error"}})";
    m_session->run("localStorage.setItem('local_logs', JSON.stringify(arguments[0].map((line) => JSON.parse(line))));",
                   Json::array({Json::array({first, second})}));
    m_session->run("document.getElementById('btnExportLogs').click();");

    const std::filesystem::path folder = m_home / "Загрузки";
    const std::filesystem::path exported = folder / ("vestral-logs-" + utc_date() + ".jsonl");
    std::vector<Notice> notices = m_notices->wait_for("Файл сохранён", 15s);
    ASSERT_EQ(notices.size(), 1u) << program_output();
    EXPECT_EQ(notices[0].body, exported.string());
    EXPECT_EQ(read_text(exported), first + "\n" + second);

    // The same day's second export keeps the first file and takes a new name.
    m_session->run("document.getElementById('btnExportLogs').click();");
    const auto until = std::chrono::steady_clock::now() + 15s;
    while ((notices = m_notices->notices()).size() < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100ms);
    }
    const std::filesystem::path again = folder / ("vestral-logs-" + utc_date() + " (1).jsonl");
    ASSERT_EQ(notices.size(), 2u) << program_output();
    EXPECT_EQ(notices[1].summary, "Файл сохранён");
    EXPECT_EQ(notices[1].body, again.string());
    EXPECT_EQ(read_text(exported), first + "\n" + second);
    const std::string text = read_text(again);
    const auto line_end = text.find('\n');
    ASSERT_NE(line_end, std::string::npos) << text;
    EXPECT_EQ(Json::parse(text.substr(0, line_end)).at("message"), "Экспорт лога: 2 записей");
    EXPECT_EQ(text.substr(line_end + 1), first + "\n" + second);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
        ++files;
    }
    EXPECT_EQ(files, 2u);
}

TEST_F(WindowPage, ThePageAndTheViewsOwnControlsSpeakRussian)
{
    EXPECT_EQ(m_session->run("return [navigator.language, navigator.languages, document.documentElement.lang]"),
              Json::parse(R"(["ru", ["ru"], "ru"])"));
    EXPECT_EQ(m_session->run("return new Intl.NumberFormat().format(1234.5)"), "1\u00a0234,5");
}

TEST_F(WindowPage, AlertsAndConfirmsReachTheDriverWithTheirMessages)
{
    // A dialog opens a moment after the script or the answer that leads to
    // it, so each one is waited for.
    const auto next_dialog_text = [this] {
        Json text;
        eventually([&] {
            try {
                text = m_session->command("GET", "/alert/text");
                return true;
            } catch (const std::exception&) {
                return false;
            }
        });
        return text;
    };
    m_session->run("setTimeout(() => { window.__answer = confirm('Удалить канал?'); alert('Сохранено'); }, 0);");
    EXPECT_EQ(next_dialog_text(), "Удалить канал?");
    m_session->command("POST", "/alert/dismiss", Json::object());
    EXPECT_EQ(next_dialog_text(), "Сохранено");
    m_session->command("POST", "/alert/accept", Json::object());
    EXPECT_EQ(m_session->run("return window.__answer"), false);
}

// How often the program reports that its view finished loading `uri`.
std::size_t loads_of(const std::string& output, const std::string& uri)
{
    std::size_t count = 0;
    const std::string line = "page load finished: " + uri + "\n";
    for (auto at = output.find(line); at != std::string::npos; at = output.find(line, at + 1)) {
        ++count;
    }
    return count;
}

TEST_F(WindowPage, AKilledPageIsReloadedOnceThenAnErrorPageShows)
{
    const std::string page = "shell://localhost/index.html";
    std::vector<pid_t> processes = web_processes_of(m_home);
    ASSERT_EQ(processes.size(), 1u);
    ASSERT_EQ(loads_of(program_output(), page), 1u) << program_output();
    ASSERT_EQ(::kill(processes[0], SIGKILL), 0);
    // The driver loses the page with its process, so the program's own
    // lines tell what the window did.
    auto until = std::chrono::steady_clock::now() + 20s;
    while (loads_of(program_output(), page) < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(loads_of(program_output(), page), 2u) << program_output();
    EXPECT_NE(program_output().find("the page's web process crashed; reloading the page"), std::string::npos)
        << program_output();

    // A second crash soon after shows the error page instead of a reload loop.
    until = std::chrono::steady_clock::now() + 10s;
    while ((processes = web_processes_of(m_home)).size() != 1 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(processes.size(), 1u);
    ASSERT_EQ(::kill(processes[0], SIGKILL), 0);
    until = std::chrono::steady_clock::now() + 20s;
    while (loads_of(program_output(), "about:blank") < 1 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(loads_of(program_output(), "about:blank"), 1u) << program_output();
    EXPECT_NE(program_output().find("crashed again within 60s; showing the error page"), std::string::npos)
        << program_output();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(loads_of(program_output(), page), 2u) << "the window reloaded again";
}

TEST_F(WindowPage, TheBadgesEmojiDrawInColour)
{
    ChildProcess fonts({"/usr/bin/fc-list", ":family=Noto Color Emoji", "family"}, EnvironmentChanges{},
                       m_folder / "fc-list.log");
    ASSERT_EQ(fonts.wait_exit(10s), 0);
    EXPECT_NE(fonts.output().find("Noto Color Emoji"), std::string::npos) << fonts.output();

    open_dashboard();
    ASSERT_TRUE(m_session->wait_until("return document.querySelectorAll('#platforms .badge').length > 0"));
    // The badge's own text in its own font, drawn by the page: a colour
    // emoji gives coloured pixels, a missing glyph's box or a black-and-white
    // symbol gives none.
    const Json drawn = m_session->run(R"JS(
        const badge = document.querySelector("#platforms .badge");
        const canvas = document.createElement("canvas");
        canvas.width = 64; canvas.height = 64;
        const context = canvas.getContext("2d");
        context.font = "40px " + getComputedStyle(badge).fontFamily;
        context.textBaseline = "top";
        context.fillStyle = "#000";
        context.fillText(badge.textContent, 4, 4);
        const pixels = context.getImageData(0, 0, 64, 64).data;
        let coloured = 0;
        for (let i = 0; i < pixels.length; i += 4) {
          const [r, g, b, a] = pixels.slice(i, i + 4);
          if (a > 0 && Math.max(r, g, b) - Math.min(r, g, b) > 60) coloured += 1;
        }
        return { text: badge.textContent, coloured };
    )JS");
    EXPECT_GT(drawn.at("coloured").get<int>(), 100) << drawn;
}

}  // namespace
}  // namespace vestral::window_test

namespace vestral::window_test {
namespace {

constexpr const char* k_chooser_title = "Выберите файл";
constexpr auto k_entry_settles = 500ms;

// True once a file under `folder` holds `key`, in UTF-8 or UTF-16 as the web
// view's local storage keeps its keys on disk.
bool kept_on_disk(const std::filesystem::path& folder, const std::string& key)
{
    std::string wide;
    for (const char c : key) {
        wide += c;
        wide += '\0';
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            const std::string bytes = read_text(entry.path());
            if (bytes.find(key) != std::string::npos || bytes.find(wide) != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

// WebDriver answers a file field itself (it cancels the chooser, or picks the
// files a test typed into the field), so the window's own chooser shows only
// where no driver controls the view. The driver makes the dashboard ready and
// finds the upload button; the program started again on the same profile is
// then used through the X server, as a user would.
TEST_F(WindowPage, TheUploadOpensTheWindowsRussianChooserInTheLastFolderChosen)
{
    open_dashboard();
    const Json button = m_session->run(
        "const box = document.getElementById('btnUploadJson').getBoundingClientRect();"
        " return [Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2)];");
    const std::optional<pid_t> driven = m_session->program_pid();
    ASSERT_TRUE(driven);
    // The page's local storage reaches the disk before the driver closes the window.
    ASSERT_TRUE(eventually([&] { return kept_on_disk(m_home, "auth_token"); }));
    m_session.reset();
    ASSERT_TRUE(eventually([&] { return ::kill(*driven, 0) != 0; })) << "the driven program did not end";

    ChildProcess program({VESTRAL_DESKTOP_BINARY}, program_environment(Driven::No), m_folder / "user.log");
    const auto log = [&] { return read_text(m_folder / "user.log"); };
    ASSERT_TRUE(eventually([&] {
        return log().find("page load finished: shell://localhost/index.html") != std::string::npos;
    })) << log();
    const XDisplay x(m_xvfb->display());
    std::optional<XTopLevel> window;
    ASSERT_TRUE(eventually([&] { return (window = x.find("Vestral")).has_value(); })) << log();
    const int at_x = window->x + button.at(0).get<int>();
    const int at_y = window->y + button.at(1).get<int>();

    // The dashboard draws a moment after the page has loaded.
    const auto open_chooser = [&]() -> std::optional<XTopLevel> {
        std::optional<XTopLevel> chooser;
        eventually(
            [&] {
                x.click(at_x, at_y);
                return eventually([&] { return (chooser = x.find(k_chooser_title)).has_value(); }, 1s);
            },
            15s);
        return chooser;
    };
    // The location entry takes keys only once it has opened, and completes
    // what was typed a moment after.
    const auto choose = [&](const XTopLevel& chooser, const std::string& name) {
        x.press(chooser, XDisplay::Key::ControlL);
        std::this_thread::sleep_for(k_entry_settles);
        x.type(chooser, name);
        std::this_thread::sleep_for(k_entry_settles);
        x.press(chooser, XDisplay::Key::Return);
    };
    const auto closes = [&] { return eventually([&] { return !x.find(k_chooser_title); }); };
    const std::filesystem::path uploads = m_folder / "uploads";
    std::filesystem::create_directories(uploads);
    std::ofstream(uploads / "first.json") << R"({"title":"Первый"})";
    // Not JSON: the page logs that it could not read it.
    std::ofstream(uploads / "second.json") << "nope";

    std::optional<XTopLevel> chooser = open_chooser();
    ASSERT_TRUE(chooser) << log();
    EXPECT_EQ(chooser->transient_for, window->id);
    x.press(*chooser, XDisplay::Key::Escape);
    ASSERT_TRUE(closes()) << log();
    EXPECT_NE(log().find("file chooser shown: title \"Выберите файл\", 2 filters"), std::string::npos) << log();

    // Cancelled, the field's request was answered, so it opens again.
    chooser = open_chooser();
    ASSERT_TRUE(chooser) << log();
    choose(*chooser, (uploads / "first.json").string());
    ASSERT_TRUE(closes()) << log();

    // The next chooser opens in that folder, where a bare name finds the file.
    chooser = open_chooser();
    ASSERT_TRUE(chooser) << log();
    choose(*chooser, "second.json");
    EXPECT_TRUE(closes()) << log();
    EXPECT_TRUE(eventually([&] { return log().find("ui[error]: Загрузка файла: ") != std::string::npos; })) << log();
}

}  // namespace
}  // namespace vestral::window_test
