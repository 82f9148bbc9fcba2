// What the window decides for its page without a window: the script
// dialogs' titles and buttons, the permissions a page gets, and what follows
// the end of the page's web process.

#include "crash_recovery.h"
#include "dialogs.h"
#include "permissions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace shell {
namespace {

std::vector<std::string> labels(const DialogLayout& layout)
{
    std::vector<std::string> out;
    for (const auto& button : layout.buttons) {
        out.push_back(button.label);
    }
    return out;
}

TEST(ScriptDialog, CarriesTheWindowsTitleAndRussianButtons)
{
    const DialogLayout alert = script_dialog_layout(DialogKind::Alert, "Vestral", "Отправлено");
    EXPECT_EQ(alert.title, "Vestral");
    EXPECT_EQ(alert.message, "Отправлено");
    EXPECT_EQ(labels(alert), std::vector<std::string>{"ОК"});
    EXPECT_EQ(alert.buttons.back().answer, DialogAnswer::Accept);
    EXPECT_FALSE(alert.has_entry);

    const DialogLayout confirm = script_dialog_layout(DialogKind::Confirm, "Vestral", "Удалить ключ?");
    EXPECT_EQ(confirm.title, "Vestral");
    EXPECT_EQ(labels(confirm), (std::vector<std::string>{"Отмена", "ОК"}));
    EXPECT_EQ(confirm.buttons.front().answer, DialogAnswer::Decline);
    EXPECT_EQ(confirm.buttons.back().answer, DialogAnswer::Accept);

    const DialogLayout prompt = script_dialog_layout(DialogKind::Prompt, "Vestral", "Имя канала", "telegram_2");
    EXPECT_EQ(labels(prompt), (std::vector<std::string>{"Отмена", "ОК"}));
    EXPECT_TRUE(prompt.has_entry);
    EXPECT_EQ(prompt.entry_text, "telegram_2");

    const DialogLayout leave = script_dialog_layout(DialogKind::BeforeUnload, "Vestral", "");
    EXPECT_EQ(labels(leave), (std::vector<std::string>{"Остаться", "Уйти"}));
    EXPECT_FALSE(leave.message.empty());
}

TEST(ScriptDialog, KeepsThePagesMessageAsPlainText)
{
    // GTK would read markup in a message; the dialog shows it as text.
    const DialogLayout alert = script_dialog_layout(DialogKind::Alert, "Vestral", "<b>%s</b> & 100%");
    EXPECT_EQ(alert.message, "<b>%s</b> & 100%");
}

struct PermissionCase {
    PermissionKind kind;
    const char* page;
    bool granted;
};

TEST(PagePermissions, OnlyTheShellsOwnPagesGetNotifications)
{
    const PermissionCase cases[] = {
        {PermissionKind::Notifications, "shell://localhost/index.html", true},
        {PermissionKind::Notifications, "shell://localhost/index.html#app", true},
        {PermissionKind::Notifications, "shell://localhost/", true},
        {PermissionKind::Notifications, "shell://localhost.example/index.html", false},
        {PermissionKind::Notifications, "shell://user@localhost/index.html", false},
        {PermissionKind::Notifications, "shell://localhost:9980/index.html", false},
        {PermissionKind::Notifications, "shell://other/index.html", false},
        {PermissionKind::Notifications, "http://127.0.0.1:9980/", false},
        {PermissionKind::Notifications, "https://localhost/", false},
        {PermissionKind::Notifications, "about:blank", false},
        {PermissionKind::Notifications, "", false},
        {PermissionKind::Notifications, "not an address", false},
        {PermissionKind::Other, "shell://localhost/index.html", false},
        {PermissionKind::Other, "http://127.0.0.1:9980/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(permission_granted(c.kind, c.page), c.granted)
            << c.page << (c.kind == PermissionKind::Notifications ? " notifications" : " other");
    }
}

TEST(CrashPolicy, ReloadsOnceThenShowsTheErrorPageForAQuickSecondEnd)
{
    using namespace std::chrono_literals;
    CrashPolicy policy;
    const auto start = CrashPolicy::Clock::now();
    EXPECT_EQ(policy.on_end(start), CrashAction::Reload);
    EXPECT_EQ(policy.on_end(start + 5s), CrashAction::ShowError);
    // Ends far apart are each answered with a reload.
    EXPECT_EQ(policy.on_end(start + 5s + CrashPolicy::k_window), CrashAction::Reload);
    EXPECT_EQ(policy.on_end(start + 5s + 3 * CrashPolicy::k_window), CrashAction::Reload);
}

TEST(CrashPolicy, TheErrorPageEscapesWhatItShows)
{
    const std::string page = crash_page("<Vestral>", "shell://localhost/index.html?a=1&b=\"2\"");
    EXPECT_NE(page.find("<title>&lt;Vestral&gt;</title>"), std::string::npos) << page;
    EXPECT_NE(page.find("href=\"shell://localhost/index.html?a=1&amp;b=&quot;2&quot;\""), std::string::npos) << page;
    EXPECT_NE(page.find("Страница не отвечает"), std::string::npos);
}

}  // namespace
}  // namespace shell
