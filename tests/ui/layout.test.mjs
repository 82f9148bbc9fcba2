// Readability of the page on small screens and in both themes: the height of
// every touch target below 768 pixels of width, and the contrast of the
// channel panel's status lines against what they are drawn on.

import { after, afterEach, before, beforeEach, describe, test } from "node:test";
import assert from "node:assert/strict";

import { waitFor } from "./harness.mjs";
import { MIN_CONTRAST, worstContrastInPage } from "./contrast.mjs";
import {
  LOGGED_IN, openDashboard, resetVault, saveKey, startDashboardEnvironment, textOf,
} from "./dashboard_helpers.mjs";

const BOT_TOKEN = "6203917485:ZxCvBnMaSdFgHjKlQwErTyUiOp";
const NARROW = { width: 390, height: 844 };
const MIN_TOUCH_HEIGHT = 44;

let env;
let stop;

before(async () => {
  ({ env, stop } = await startDashboardEnvironment({
    [`POST /bot${BOT_TOKEN}/sendMessage`]: () => ({ status: 200, json: { ok: true, result: { message_id: 3 } } }),
  }));
});
after(() => stop?.());
beforeEach(resetVault);
afterEach(() => env.checkPages());

// The heights of the visible buttons and chips, each with its text.
function touchTargets(page) {
  return page.$$eval("button, .btn, .platform-chip", (elements) => elements
    .filter((element) => element.getClientRects().length > 0)
    .map((element) => [element.textContent.trim().slice(0, 40), element.getBoundingClientRect().height]));
}

function shortTargets(targets) {
  return targets.filter(([, height]) => height < MIN_TOUCH_HEIGHT);
}

describe("narrow screens", () => {
  test("below 768 pixels every button and chip is at least 44 pixels high", async () => {
    const consent = await env.openPage({ viewport: NARROW });
    await consent.waitForSelector("#consentScreen:not([hidden])");
    const seen = await touchTargets(consent);
    const login = await env.openPage({ viewport: NARROW, storage: { keys_storage_consent_v1: "1" } });
    await login.waitForSelector("#loginScreen:not([hidden])");
    seen.push(...await touchTargets(login));

    const page = await openDashboard(env, { viewport: NARROW });
    await page.click("#btnManualPost");
    await page.setInputFiles("#fileUpload", { name: "p.json", mimeType: "application/json", buffer: Buffer.from("{}") });
    await page.waitForSelector("#previewCard:not([hidden])");
    await page.click("#btnSettings");
    await page.click("#btnLogs");
    await page.click('.platform-chip[data-platform="telegram"]');
    await page.waitForSelector(".instructions-panel");
    const dashboard = await touchTargets(page);
    assert.ok(dashboard.filter(([text]) => text.includes("Telegram") || text.includes("Сайт")).length >= 2, "chips measured");
    assert.ok(dashboard.some(([text]) => text === "➕ Добавить ещё канал"), "the panel's buttons measured");
    seen.push(...dashboard);
    assert.ok(seen.length > 25, `only ${seen.length} targets found`);
    assert.deepEqual(shortTargets(seen), []);
  });
});

describe("status lines", () => {
  const themes = [
    { theme: "light", ok: null, error: null },
    // The dark theme keeps its own colours.
    { theme: "dark", ok: "rgb(74, 222, 128)", error: "rgb(248, 113, 113)" },
  ];
  for (const c of themes) {
    test(`in the ${c.theme} theme the success and error lines of the channel panel are readable`, async () => {
      await saveKey("telegram_1", BOT_TOKEN, "-1005");
      const page = await openDashboard(env, { storage: { ...LOGGED_IN, vl_theme: c.theme } });
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), c.theme);
      await page.click('.platform-chip[data-platform="telegram"]');
      await page.waitForSelector('.instructions-panel[data-platform="telegram"]');
      await page.click('[data-action="test"]');
      await waitFor(async () => (await textOf(page, "#instr-msg")) === "✅ Подключение работает", "the test works");
      const ok = await page.evaluate(worstContrastInPage, "#instr-msg");

      await page.click('.platform-chip[data-platform="zen"]');
      await page.waitForSelector('.instructions-panel[data-platform="zen"]');
      await page.click('[data-action="save"]');
      assert.equal(await textOf(page, "#instr-msg"), "Заполните API-ключ / токен");
      const error = await page.evaluate(worstContrastInPage, "#instr-msg");

      assert.ok(ok.ratio >= MIN_CONTRAST, `success line ${ok.colour}: ${ok.ratio.toFixed(2)}:1`);
      assert.ok(error.ratio >= MIN_CONTRAST, `error line ${error.colour}: ${error.ratio.toFixed(2)}:1`);
      if (c.ok) assert.deepEqual([ok.colour, error.colour], [c.ok, c.error]);
      assert.notEqual(ok.colour, error.colour);
    });
  }
});
