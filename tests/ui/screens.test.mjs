// Start sequence, consent, screen switching and the theme, in the page the
// agent serves.

import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { startUiEnvironment, storageOf, pageLog, SITE_BASE } from "./harness.mjs";

let env;
before(async () => { env = await startUiEnvironment(); });
afterEach(async () => { await env.checkPages(); });
after(async () => { await env?.close(); });

async function visibleScreen(page) {
  await page.waitForFunction(() => ["consentScreen", "loginScreen", "mainScreen"]
    .some((id) => document.getElementById(id) && !document.getElementById(id).hidden));
  return page.evaluate(() => ["consentScreen", "loginScreen", "mainScreen"]
    .filter((id) => document.getElementById(id) && !document.getElementById(id).hidden));
}

// An encrypted login marker made by the page's own module under its key.
async function storeMarker(page, marker) {
  await page.evaluate(async (value) => {
    const { encryptToken } = await import("/security_service.js");
    localStorage.setItem("auth_token", await encryptToken(value));
  }, marker);
}

test("the start shows one screen chosen by consent and login marker", async () => {
  const cases = [
    { name: "nothing stored", storage: {}, screen: "consentScreen" },
    { name: "consent as '1', no marker", storage: { keys_storage_consent_v1: "1" }, screen: "loginScreen" },
    { name: "consent as 'true'", storage: { keys_storage_consent_v1: "true" }, screen: "loginScreen" },
    { name: "another consent value", storage: { keys_storage_consent_v1: "yes", auth_token: "ob:1" }, screen: "consentScreen" },
    { name: "an older plain marker", storage: { keys_storage_consent_v1: "1", auth_token: "ob:1" }, screen: "mainScreen" },
    {
      name: "a marker that does not decrypt",
      storage: { keys_storage_consent_v1: "1", auth_token: "vl1:" + Buffer.alloc(40, 7).toString("base64") },
      screen: "loginScreen",
    },
    {
      name: "a token key that is not base64",
      storage: { keys_storage_consent_v1: "1", vl_master_aes256_b64: "%%%", auth_token: "vl1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA" },
      screen: "loginScreen",
    },
  ];
  for (const { name, storage, screen } of cases) {
    const page = await env.openPage({ storage });
    assert.deepEqual(await visibleScreen(page), [screen], name);
    await page.context().close();
  }

  const page = await env.openPage({ storage: { keys_storage_consent_v1: "1" } });
  await storeMarker(page, "ob:tenant-1");
  await page.reload();
  assert.deepEqual(await visibleScreen(page), ["mainScreen"], "an encrypted marker");
});

test("consent: the button follows the box, continuing stores it and logs once", async () => {
  const page = await env.openPage();
  const button = page.locator("#consentContinueBtn");
  assert.equal(await button.isDisabled(), true);
  await page.locator("#consentCheckbox").check();
  assert.equal(await button.isDisabled(), false);
  await page.locator("#consentCheckbox").uncheck();
  assert.equal(await button.isDisabled(), true);

  // A press that gets past the disabled state still needs the tick.
  await page.evaluate(() => {
    const b = document.getElementById("consentContinueBtn");
    b.disabled = false;
    b.click();
  });
  assert.equal(await page.locator("#consentError").isVisible(), true);
  assert.equal((await storageOf(page)).keys_storage_consent_v1, undefined);

  await page.locator("#consentCheckbox").check();
  assert.equal(await page.locator("#consentError").isVisible(), false);
  await button.click();
  assert.deepEqual(await visibleScreen(page), ["loginScreen"]);
  assert.equal((await storageOf(page)).keys_storage_consent_v1, "1");
  const log = await pageLog(page);
  assert.equal(log.length, 1);
  assert.deepEqual([log[0].level, log[0].message], ["info", "Согласие на локальное хранение ключей принято"]);
  assert.equal(page.url().endsWith("#login"), true);
  assert.equal(await page.evaluate(() => history.state), "login");
});

test("consent texts name the service host and its privacy page opens outside the page", async () => {
  const page = await env.openPage();
  const host = new URL(SITE_BASE).hostname;
  const text = await page.locator("#consentScreen").innerText();
  assert.match(text, new RegExp(`На серверы ${host.replace(/\./g, "\\.")} они не отправляются\\.`));
  assert.match(text, /хранятся только на вашем устройстве/);

  const [popup] = await Promise.all([
    page.waitForEvent("popup"),
    page.locator("#consentPrivacyLink").click(),
  ]);
  await popup.waitForLoadState("domcontentloaded");
  assert.equal(popup.url(), `${SITE_BASE}/legal/shared/privacy`);
  assert.equal(await popup.evaluate(() => window.opener), null);
  assert.equal(await popup.evaluate(() => document.referrer), "");
  // The click neither navigated the page nor ticked the box.
  assert.equal(page.url().startsWith("http://127.0.0.1:9980/"), true);
  assert.equal(await page.locator("#consentCheckbox").isChecked(), false);
  assert.equal(env.service.seen("GET /legal/shared/privacy").length, 1);
});

test("theme: the button cycles system, light, dark and stores the preference", async () => {
  const page = await env.openPage({ storage: { keys_storage_consent_v1: "1" }, colorScheme: "light" });
  const state = () => page.evaluate(() => ({
    theme: document.documentElement.dataset.theme,
    pref: document.documentElement.dataset.themePref,
    stored: localStorage.getItem("vl_theme"),
    label: document.getElementById("themeToggleLogin").textContent,
    color: document.getElementById("metaThemeColor").getAttribute("content"),
  }));
  await page.locator("#loginScreen").waitFor();
  assert.deepEqual(await state(),
    { theme: "light", pref: "system", stored: "system", label: "Тема: системная", color: "#f3faf6" });
  await page.locator("#themeToggleLogin").click();
  assert.deepEqual(await state(),
    { theme: "light", pref: "light", stored: "light", label: "Тема: светлая", color: "#f3faf6" });
  await page.locator("#themeToggleLogin").click();
  assert.deepEqual(await state(),
    { theme: "dark", pref: "dark", stored: "dark", label: "Тема: тёмная", color: "#0a1a1a" });
  await page.locator("#themeToggleLogin").click();
  assert.equal((await state()).pref, "system");

  await page.locator("#themeToggleLogin").click();
  await page.reload();
  await page.locator("#loginScreen").waitFor();
  assert.deepEqual(await state(),
    { theme: "light", pref: "light", stored: "light", label: "Тема: светлая", color: "#f3faf6" });
  const background = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--bg").trim());
  assert.equal(background, "#f3faf6");
});

test("theme: the system preference recolours the page only while it is followed", async () => {
  const page = await env.openPage({ storage: { keys_storage_consent_v1: "1" }, colorScheme: "dark" });
  await page.locator("#loginScreen").waitFor();
  const theme = () => page.evaluate(() => document.documentElement.dataset.theme);
  assert.equal(await theme(), "dark");
  await page.emulateMedia({ colorScheme: "light" });
  await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
  assert.equal(await page.locator("#themeToggleLogin").textContent(), "Тема: системная");

  await page.evaluate(async () => (await import("/app.js")).applyTheme("dark"));
  await page.emulateMedia({ colorScheme: "dark" });
  await page.emulateMedia({ colorScheme: "light" });
  assert.equal(await theme(), "dark");
});

test("theme: an unknown stored value paints dark and becomes 'system' once started", async () => {
  const page = await env.openPage({ storage: { vl_theme: "blue" }, colorScheme: "light", open: false });
  // Without the module only the early script in the head runs.
  await page.route("**/app.js", (route) => route.fulfill({ status: 200, contentType: "text/javascript", body: "" }));
  await page.goto("http://127.0.0.1:9980/");
  assert.deepEqual(await page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.dataset.themePref]),
    ["dark", "blue"]);
  await page.unroute("**/app.js");
  await page.reload();
  await page.locator("#consentScreen").waitFor();
  assert.deepEqual(await page.evaluate(() => [document.documentElement.dataset.theme, localStorage.getItem("vl_theme")]),
    ["light", "system"]);
});

test("the dashboard drops the login form for good and shows the stored figures", async () => {
  const page = await env.openPage({
    storage: {
      keys_storage_consent_v1: "1", auth_email: "anna.k@example.org", total_posts: "7", last_publish_ui: "вчера · telegram_1 · Пост",
    },
  });
  await page.locator("#loginScreen").waitFor();
  await storeMarker(page, "ob:42");
  const entries = await page.evaluate(() => history.length);
  await page.evaluate(async () => (await import("/app.js")).showMainScreen());
  assert.equal(await page.evaluate(() => history.length), entries, "the login entry was replaced, not added to");
  assert.equal(await page.locator("#loginScreen").count(), 0);
  assert.equal(await page.locator("#loginForm").count(), 0);
  assert.equal(await page.evaluate(() => [document.body.className, location.hash, history.state].join(" ")),
    "is-logged-in #app main");
  assert.equal(await page.locator("#greeting").textContent(), "Привет, Anna.k!");
  assert.equal(await page.locator("#totalPosts").textContent(), "7");
  assert.equal(await page.locator("#lastPublish").textContent(), "вчера · telegram_1 · Пост");

  await page.evaluate(() => { location.hash = "#login"; });
  assert.equal(await page.locator("#loginForm").count(), 0);
});
