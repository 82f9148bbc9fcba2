// Screenshots of the three screens in both themes, for a person to look at.
// Run by hand after scripts/build, in a private network and D-Bus session as
// the tests are (the harness refuses to touch a real keyring):
//
//   unshare -n bash -c 'ip link set lo up; export HOME=$(mktemp -d) VESTRAL_TEST_KEYRING_PASSWORD=t;
//     dbus-run-session -- bash -c "echo -n t | gnome-keyring-daemon --unlock --components=secrets >/dev/null;
//     node tests/ui/screenshots.mjs"'
//
// Writes PNG files under the system's temporary folder, vestral-ui-shots/.

import { startUiEnvironment, screenshotPath } from "./harness.mjs";

const DASHBOARD = {
  keys_storage_consent_v1: "1", auth_token: "ob:1", auth_email: "anna@example.org", auth_name: "Anna",
  total_posts: "12", last_publish_ui: "16.12.2026, 10:42 · telegram_1 · Анонс недели",
};

const env = await startUiEnvironment();
try {
  for (const theme of ["dark", "light"]) {
    for (const [name, storage, viewport] of [
      ["consent", {}, { width: 960, height: 720 }],
      ["login", { keys_storage_consent_v1: "1" }, { width: 960, height: 720 }],
      ["dashboard", DASHBOARD, { width: 960, height: 720 }],
      ["dashboard-narrow", DASHBOARD, { width: 390, height: 844 }],
    ]) {
      const page = await env.openPage({ storage: { ...storage, vl_theme: theme }, viewport });
      await page.waitForFunction(() => document.querySelector(".screen:not([hidden])"));
      if (name === "login") {
        await page.locator("#loginEmail").fill("anna@example.org");
        await page.locator("#loginError").evaluate((line) => { line.textContent = "401: Неверный email или пароль"; line.hidden = false; });
      }
      if (name.startsWith("dashboard")) {
        await page.evaluate(async () => {
          const app = await import("/app.js");
          app.pushLog("info", "Вход OK via http://127.0.0.1:9980/auth/login token=yes");
          app.pushLog("info", "Публикация manual_1 → telegram_1", { platform: "telegram_1", status: "ok", ip: "203.0.113.9" });
        });
        await page.waitForTimeout(500);
      }
      await page.screenshot({ path: screenshotPath(`${name}-${theme}`), fullPage: true });
      if (name === "dashboard") {
        await page.locator("#btnLogs").click();
        await page.locator("#btnSettings").click();
        await page.locator("#setupGuide").evaluate((d) => { d.open = true; });
        await page.waitForTimeout(600);
        await page.screenshot({ path: screenshotPath(`dashboard-cards-${theme}`), fullPage: true });
      }
      await page.context().close();
    }
  }
  console.log("screenshots in", screenshotPath("x").replace(/x\.png$/, ""));
} finally {
  await env.close();
}
