// The page for a keyboard and a screen reader: where the focus goes after
// each action, which lines are read out (errors as alerts, progress as a
// status) and which fields they mark, the names and structure a screen reader
// finds, the contrast of the texts that sit on gradients and glows, and an
// axe-core run on every screen in both themes.

import { after, afterEach, before, beforeEach, describe, test } from "node:test";
import assert from "node:assert/strict";

import { AGENT_URL, waitFor } from "./harness.mjs";
import {
  LOGGED_IN, openDashboard, resetVault, saveKey, startDashboardEnvironment, textOf, waitForText,
} from "./dashboard_helpers.mjs";
import { MIN_CONTRAST, seriousAxeViolations, worstContrastInPage } from "./contrast.mjs";

let env;
let stop;

before(async () => {
  ({ env, stop } = await startDashboardEnvironment());
});
after(() => stop?.());
beforeEach(resetVault);
afterEach(() => env.checkPages());

// The focused element as "tag#id" with its text, for messages that say where the focus went.
function focused(page) {
  return page.evaluate(() => {
    const element = document.activeElement;
    if (!element) return "none";
    return `${element.tagName.toLowerCase()}${element.id ? "#" + element.id : ""}: ${element.textContent.trim().slice(0, 60)}`;
  });
}

async function waitForFocus(page, selector, what) {
  try {
    await page.waitForFunction((s) => document.activeElement === document.querySelector(s), selector, { timeout: 5000 });
  } catch {
    throw new Error(`${what}: the focus is on ${await focused(page)}, not on ${selector}`);
  }
}

function attribute(page, selector, name) {
  return page.$eval(selector, (element, n) => element.getAttribute(n), name);
}

async function uploadJson(page, value) {
  await page.setInputFiles("#fileUpload", {
    name: "post.json", mimeType: "application/json", buffer: Buffer.from(JSON.stringify(value)),
  });
  await page.waitForSelector("#previewCard:not([hidden])");
}

describe("focus after actions", () => {
  test("each action moves the focus to what it opened, or back to what opened it", async () => {
    await saveKey("telegram_1", "1:token", "-1001");
    const page = await openDashboard(env);
    await waitForFocus(page, "#greeting", "the dashboard as it opens");

    // Keyboard presses, as a keyboard user makes them.
    const press = async (selector) => {
      await page.focus(selector);
      await page.keyboard.press("Enter");
    };
    await press('.platform-chip[data-platform="telegram"]');
    await waitForFocus(page, '.instructions-panel[data-platform="telegram"] h3', "a chip");
    assert.equal(await attribute(page, '.platform-chip[data-platform="telegram"]', "aria-expanded"), "true");
    assert.equal(await attribute(page, '.platform-chip[data-platform="vk"]', "aria-expanded"), "false");

    await page.evaluate(() => document.querySelector('[data-action="add-channel"]').focus());
    await page.keyboard.press("Enter");
    await page.waitForSelector('.instructions-panel[data-platform="telegram"][data-channel="2"]');
    await waitForFocus(page, '.instructions-panel[data-platform="telegram"] h3', "➕ Добавить ещё канал");

    await press("#btnSettings");
    await waitForFocus(page, "#settingsHeading", "⚙️ Настройки");
    await press("#btnSettingsPlatforms");
    await waitForFocus(page, '.instructions-panel[data-platform="telegram"] h3', "Платформы / каналы");
    await press("#btnSettings");
    await press("#btnSettingsGuide");
    await waitForFocus(page, "#setupGuide summary", "Инструкция");

    await press("#btnManualPost");
    await waitForFocus(page, "#manualTitle", "✍️ Новый пост");
    await press("#btnManualCancel");
    await waitForFocus(page, "#btnManualPost", "Отмена of the manual post");

    await uploadJson(page, { title: "t", text: "x" });
    await waitForFocus(page, "#previewHeading", "an upload's preview");
    await press("#btnCancelPreview");
    await waitForFocus(page, "#btnUploadJson", "Отмена of the preview");

    await press("#logoutBtn");
    await page.waitForSelector("#loginScreen:not([hidden])");
    await waitForFocus(page, "#loginEmail", "🚪 Выйти");
  });

  test("consent's continue leads the focus to the login form, or to the dashboard's heading", async () => {
    for (const [storage, target] of [[{}, "#loginEmail"], [{ auth_token: "ob:tenant-test" }, "#greeting"]]) {
      const page = await env.openPage({ storage });
      await waitForFocus(page, "#consentHeading", "the consent screen");
      await page.check("#consentCheckbox");
      await page.focus("#consentContinueBtn");
      await page.keyboard.press("Enter");
      await waitForFocus(page, target, "Продолжить");
      await page.context().close();
    }
  });
});

describe("live regions and invalid fields", () => {
  test("login: errors are alerts and mark the fields they are about", async () => {
    const page = await env.openPage({ storage: { keys_storage_consent_v1: "1" } });
    await page.waitForSelector("#loginScreen:not([hidden])");
    assert.equal(await attribute(page, "#loginError", "role"), "alert");
    assert.equal(await attribute(page, "#loginProgress", "role"), "status");

    await page.fill("#loginEmail", "anna@example.com");
    await page.click('button[type="submit"]');
    await waitForText(page, "#loginError", "Введите email и пароль");
    assert.deepEqual([await attribute(page, "#loginEmail", "aria-invalid"), await attribute(page, "#loginPassword", "aria-invalid")],
      [null, "true"], "only the empty field");

    await page.fill("#loginPassword", "wrong");
    assert.equal(await attribute(page, "#loginPassword", "aria-invalid"), null, "typing clears the mark");
    await page.click('button[type="submit"]');
    await waitForText(page, "#loginError", "401: Неверный email или пароль");
    assert.deepEqual([await attribute(page, "#loginEmail", "aria-invalid"), await attribute(page, "#loginPassword", "aria-invalid")],
      ["true", "true"]);
    assert.equal(await attribute(page, "#loginEmail", "aria-describedby"), "loginError");
  });

  test("consent: its error is an alert on the box", async () => {
    const page = await env.openPage();
    await page.waitForSelector("#consentScreen:not([hidden])");
    await page.evaluate(() => {
      const button = document.getElementById("consentContinueBtn");
      button.disabled = false;
      button.click();
    });
    assert.equal(await page.locator("#consentError").isVisible(), true);
    assert.equal(await attribute(page, "#consentError", "role"), "alert");
    assert.equal(await attribute(page, "#consentCheckbox", "aria-invalid"), "true");
    await page.check("#consentCheckbox");
    assert.equal(await attribute(page, "#consentCheckbox", "aria-invalid"), null);
  });

  test("dashboard: the agent's status is a status; the panel's and the manual card's errors are alerts on their fields", async () => {
    const page = await openDashboard(env);
    await waitForText(page, "#agentStatus", "✅ Активен");
    assert.equal(await attribute(page, "#agentStatus", "role"), "status");

    // The line says `text` as an alert, and `field` is marked invalid.
    const assertAlertOn = async (line, text, field) => {
      assert.equal(await textOf(page, line), text);
      assert.equal(await attribute(page, line, "role"), "alert", text);
      assert.equal(await attribute(page, field, "aria-invalid"), "true", text);
    };
    await page.click('.platform-chip[data-platform="telegram"]');
    await page.click('[data-action="save"]');
    await assertAlertOn("#instr-msg", "Заполните API-ключ / токен", "#key_api_key");
    await page.fill("#key_api_key", "1:token");
    assert.equal(await attribute(page, "#key_api_key", "aria-invalid"), null);
    // The agent's stand-in for Telegram answers nothing: the test is progress first.
    let release;
    const held = new Promise((done) => { release = done; });
    await page.route(`${AGENT_URL}/publish`, async (route) => { await held; await route.continue(); });
    await page.click('[data-action="test"]');
    await waitForText(page, "#instr-msg", "Отправляю тест…");
    assert.equal(await attribute(page, "#instr-msg", "role"), "status");
    release();
    await waitFor(async () => (await attribute(page, "#instr-msg", "role")) === "alert", "the test's failure as an alert", 15000);

    await page.click("#btnManualPost");
    await page.click("#btnManualPublishNow");
    await assertAlertOn("#manualMsg", "Введите текст поста", "#manualText");
    await page.fill("#manualText", "Текст");
    await page.click("#btnManualPublishNow");
    assert.equal(await textOf(page, "#manualMsg"), "Выберите хотя бы один канал");
    assert.equal(await attribute(page, "#manualText", "aria-invalid"), null);
    assert.deepEqual(await page.$$eval("#manualChannels input", (ticks) => [...new Set(ticks.map((t) => t.getAttribute("aria-invalid")))]),
      ["true"], "every channel box");
    await page.check('#manualChannels input[value="telegram_1"]');
    assert.deepEqual(await page.$$eval("#manualChannels input", (ticks) => [...new Set(ticks.map((t) => t.getAttribute("aria-invalid")))]),
      [null], "a tick clears them");
    await page.click("#btnManualSchedule");
    await assertAlertOn("#manualMsg", "Укажите дату/время расписания", "#manualSchedule");
  });
});

describe("names and structure", () => {
  test("fields have labels, channel boxes a group, chips a state in words, screens headings and landmarks", async () => {
    const login = await env.openPage({ storage: { keys_storage_consent_v1: "1" } });
    await login.waitForSelector("#loginScreen:not([hidden])");
    assert.equal(await login.getByRole("textbox", { name: "Email", exact: true }).count(), 1);
    assert.equal(await login.getByLabel("Пароль", { exact: true }).count(), 1);
    assert.equal(await login.getByRole("main").count(), 1, "the login screen's landmark");
    await login.context().close();

    const consent = await env.openPage();
    await consent.waitForSelector("#consentScreen:not([hidden])");
    assert.equal(await consent.getByRole("main").count(), 1, "the consent screen's landmark");
    await consent.context().close();

    const page = await openDashboard(env);
    await waitForText(page, "#agentStatus", "✅ Активен");
    assert.equal(await page.getByRole("main").count(), 1);
    assert.equal(await page.getByRole("heading", { level: 1 }).textContent(), "Привет, Anna!");
    assert.equal(await page.getByRole("button", { name: /^Telegram\s*, не настроен$/ }).count(), 1);

    await page.click("#btnManualPost");
    const group = page.getByRole("group", { name: "Выберите каналы для публикации:" });
    assert.equal(await group.getByRole("checkbox", { name: "telegram_1 (Telegram, канал 1)" }).count(), 1);
    assert.equal(await group.getByRole("checkbox").count(), 7);

    // The scrolling boxes are reached by Tab and named by their cards' headings.
    for (const [id, name] of [["previewBox", "Предпросмотр"], ["logsBox", "Логи действий"]]) {
      assert.equal(await attribute(page, `#${id}`, "tabindex"), "0", id);
      assert.equal(await attribute(page, `#${id}`, "role"), "region", id);
      assert.equal(await page.$eval(`#${id}`, (box) => document.getElementById(box.getAttribute("aria-labelledby")).textContent), name);
    }

    await page.click('.platform-chip[data-platform="telegram"]');
    await page.focus("#key_api_key");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Shift+Tab");
    assert.notEqual(await page.$eval("#key_api_key", (field) => getComputedStyle(field).outlineStyle), "none",
      "the panel's field keeps its focus outline");
  });
});

describe("contrast", () => {
  // Texts on gradients and on the page's glow, which axe-core leaves undecided.
  const TEXTS = [".app-footer", "#footerPrivacyLink", ".instr-hint"];
  for (const theme of ["dark", "light"]) {
    test(`in the ${theme} theme the primary buttons, the footer and the panel's hint read at 4.5:1 over all they sit on`, async () => {
      const consent = await env.openPage({ storage: { vl_theme: theme } });
      await consent.waitForSelector("#consentScreen:not([hidden])");
      await consent.check("#consentCheckbox");
      const button = await consent.evaluate(worstContrastInPage, "#consentContinueBtn");
      assert.ok(button.ratio >= MIN_CONTRAST, `Продолжить: ${button.ratio.toFixed(2)}:1`);
      await consent.context().close();

      const page = await openDashboard(env, { storage: { ...LOGGED_IN, vl_theme: theme } });
      await page.click('.platform-chip[data-platform="telegram"]');
      await page.waitForSelector(".instr-hint");
      for (const selector of TEXTS) {
        const { colour, ratio } = await page.evaluate(worstContrastInPage, selector);
        assert.ok(ratio >= MIN_CONTRAST, `${selector} ${colour}: ${ratio.toFixed(2)}:1`);
      }
    });
  }
});

describe("axe-core", () => {
  for (const theme of ["dark", "light"]) {
    test(`no serious or critical violation on any screen in the ${theme} theme`, async () => {
      const found = [];
      const check = async (page, screen) => {
        for (const violation of await seriousAxeViolations(page)) found.push(`${screen}: ${violation}`);
      };

      const consent = await env.openPage({ storage: { vl_theme: theme } });
      await consent.waitForSelector("#consentScreen:not([hidden])");
      await consent.evaluate(() => {
        const button = document.getElementById("consentContinueBtn");
        button.disabled = false;
        button.click();
      });
      await check(consent, "consent with its error");
      await consent.context().close();

      const login = await env.openPage({ storage: { keys_storage_consent_v1: "1", vl_theme: theme } });
      await login.waitForSelector("#loginScreen:not([hidden])");
      await login.fill("#loginEmail", "anna@example.com");
      await login.fill("#loginPassword", "wrong");
      await login.click('button[type="submit"]');
      await waitForText(login, "#loginError", "401: Неверный email или пароль");
      await check(login, "login with its error");
      await login.context().close();

      const page = await openDashboard(env, {
        storage: { ...LOGGED_IN, vl_theme: theme },
        beforeLoad: (p) => p.route(`${AGENT_URL}/status`, async (route) => {
          try {
            const answer = await (await route.fetch()).json();
            answer.pull = { status: "session_refused", message: "tasks HTTP 401: expired", at: "1760000000" };
            await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(answer) });
          } catch {
            // The test closed the page while its request ran.
          }
        }),
      });
      await waitForText(page, "#agentStatus", "✅ Активен");
      await page.waitForSelector("#pullLoginBtn:not([hidden])");
      await check(page, "dashboard with the pull line");
      await page.click("#btnManualPost");
      await page.click("#btnManualPublishNow");
      await check(page, "manual post with its error");
      await uploadJson(page, { title: "Пост", text: "x" });
      await check(page, "preview");
      await page.click('.platform-chip[data-platform="telegram"]');
      await page.click('[data-action="save"]');
      await check(page, "channel panel with its error");
      await page.click("#btnSettings");
      await check(page, "settings");
      await page.click("#btnLogs");
      await check(page, "logs");
      assert.deepEqual(found, []);
    });
  }
});
