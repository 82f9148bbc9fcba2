// The platforms card: chips and badges, the agent status line, the channel
// panel, saving and pre-filling keys, further channels and the test post.

import { after, afterEach, before, beforeEach, describe, test } from "node:test";
import assert from "node:assert/strict";

import { AGENT_URL, lockKeyring, pageLog, unlockKeyring, waitFor } from "./harness.mjs";
import {
  chips, getKey, openDashboard, resetVault, saveKey, startDashboardEnvironment, textOf, waitForText,
} from "./dashboard_helpers.mjs";

const BOT_TOKEN = "4817302965:KqPmWnZrXtBvLdHsGfJcYeNuAo";
const PLATFORM_NAMES = [
  ["telegram", "✈️ Telegram"], ["vk", "📘 ВКонтакте"], ["zen", "📰 Дзен"], ["youtube", "▶️ YouTube"],
  ["threads", "🧵 Threads"], ["website", "🌐 Сайт"], ["max", "🇷🇺 Мах"],
];

let env;
let platform;
let stop;

before(async () => ({ env, platform, stop } = await startDashboardEnvironment()));
after(() => stop?.());
beforeEach(resetVault);
afterEach(() => env.checkPages());

function badges(list) {
  return Object.fromEntries(list.map(([id, , badge]) => [id, badge]));
}

async function openPanel(page, platformId) {
  await page.click(`.platform-chip[data-platform="${platformId}"]`);
  await page.waitForSelector(`.instructions-panel[data-platform="${platformId}"]`);
}

async function instrMsg(page) {
  return page.$eval("#instr-msg", (line) => ({ text: line.textContent, color: getComputedStyle(line).color }));
}

const ERROR_RGB = "rgb(248, 113, 113)";
const OK_RGB = "rgb(74, 222, 128)";

describe("chips and the agent status", () => {
  test("every chip shows ⚠️ until the status answers, then the agent's view of each platform", async () => {
    await saveKey("telegram_1", BOT_TOKEN, "-1001234567890");
    let release;
    const held = new Promise((done) => { release = done; });
    const page = await openDashboard(env, {
      beforeLoad: (p) => p.route(`${AGENT_URL}/status`, async (route) => { await held; await route.continue(); }),
    });
    await waitFor(async () => (await chips(page)).length === 7, "seven chips");
    const before = await chips(page);
    assert.deepEqual(before.map(([id, name]) => [id, name]), PLATFORM_NAMES);
    assert.ok(before.every(([, , badge]) => badge === "⚠️"));
    assert.equal(await textOf(page, "#agentStatus"), "⏳ Проверка…");

    release();
    await waitForText(page, "#agentStatus", "✅ Активен");
    assert.deepEqual(badges(await chips(page)),
      { telegram: "✅", vk: "❌", zen: "❌", youtube: "❌", threads: "❌", website: "❌", max: "❌" });
  });

  const storeMessage = "Cannot reach the Secret Service: org.freedesktop.DBus.Error.ServiceUnknown";
  const cases = [
    {
      name: "a store that cannot be read names its reason on the status line and the badges",
      reply: {
        status: 200,
        json: {
          agent: "active", channels: [], message: storeMessage, status: "error",
          platforms: [
            { configured: false, id: "telegram", status: "error" }, { configured: true, id: "vk", status: "ok" },
            { configured: false, id: "zen", status: "missing" },
          ],
        },
      },
      status: `⚠️ Хранилище ключей недоступно: ${storeMessage}`,
      badges: { telegram: "🔒", vk: "✅", zen: "❌", youtube: "⚠️" },
    },
    { name: "JSON with another status", reply: { status: 200, json: { status: "busy" } }, status: "⚠️ Ответ странный",
      badges: { telegram: "⚠️", vk: "⚠️" } },
    { name: "an answer that is not JSON falls back to asking key by key", reply: { status: 500, body: "oops" },
      status: "❌ Недоступен", badges: { telegram: "✅", vk: "❌", max: "❌" } },
    { name: "no answer falls back to asking key by key", reply: null, status: "❌ Недоступен",
      badges: { telegram: "✅", vk: "❌", max: "❌" } },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      await saveKey("telegram_1", BOT_TOKEN, "-1001234567890");
      const page = await openDashboard(env, {
        beforeLoad: (p) => p.route(`${AGENT_URL}/status`, (route) => (c.reply
          ? route.fulfill({ status: c.reply.status, contentType: "application/json",
            body: c.reply.body ?? JSON.stringify(c.reply.json) })
          : route.abort("connectionrefused"))),
      });
      await waitForText(page, "#agentStatus", c.status);
      await waitFor(async () => {
        const shown = badges(await chips(page));
        return Object.entries(c.badges).every(([id, badge]) => shown[id] === badge);
      }, `badges ${JSON.stringify(c.badges)}`);
      if (c.badges.telegram === "🔒") {
        const title = await page.$eval('.platform-chip[data-platform="telegram"] .badge', (b) => b.title);
        assert.equal(title, `Хранилище ключей недоступно: ${storeMessage}`);
        assert.equal(await textOf(page, ".platforms-store-error"), `🔒 Хранилище ключей недоступно: ${storeMessage}`);
      } else {
        assert.equal(await page.$(".platforms-store-error"), null);
      }
    });
  }

  // The first status request of the dashboard answers only after a second
  // one (as after a publication) has been answered.
  const lateCases = [
    {
      name: "a store error that answers late does not replace the newer status",
      late: (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({
        status: "error", message: "stale", channels: [], platforms: [{ configured: false, id: "telegram", status: "error" }],
      }) }),
      settled: "requestfinished",
    },
    { name: "a refusal that comes late does not replace the newer status", late: (route) => route.abort("connectionrefused"),
      settled: "requestfailed" },
  ];
  for (const c of lateCases) {
    test(c.name, async () => {
      await saveKey("telegram_1", BOT_TOKEN, "-1001234567890");
      let release;
      const held = new Promise((done) => { release = done; });
      let requests = 0;
      const page = await openDashboard(env, {
        beforeLoad: (p) => p.route(`${AGENT_URL}/status`, async (route) => {
          requests += 1;
          if (requests > 1) return route.continue();
          await held;
          return c.late(route);
        }),
      });
      await waitFor(() => requests === 1, "the dashboard's status request");
      await page.evaluate(async () => (await import("/app.js")).showMainScreen());
      await waitForText(page, "#agentStatus", "✅ Активен");

      const settled = page.waitForEvent(c.settled, (request) => request.url() === `${AGENT_URL}/status`);
      release();
      await settled;
      // The page handles an answer within a few milliseconds of its arrival.
      await page.waitForTimeout(300);
      assert.equal(await textOf(page, "#agentStatus"), "✅ Активен");
      assert.equal(badges(await chips(page)).telegram, "✅");
      assert.equal(await page.$(".platforms-store-error"), null);
    });
  }
});

describe("the pull loop's line and the refresh", () => {
  // The period of the dashboard's status refresh.
  const REFRESH_MS = 30000;
  const REFUSED = { status: "session_refused", message: "tasks HTTP 401: session expired", at: "1760000000" };

  // A page whose GET /status answers are the agent's own with `pull` (and,
  // when set, `last_publish`) as the test says; page.statusRequests counts them.
  async function openWithPull(state, options = {}) {
    const page = await openDashboard(env, {
      ...options,
      beforeLoad: async (p) => {
        p.statusRequests = 0;
        await p.clock.install();
        await p.route(`${AGENT_URL}/status`, async (route) => {
          p.statusRequests += 1;
          try {
            const answer = await (await route.fetch()).json();
            Object.assign(answer, { pull: state.pull }, state.last_publish ? { last_publish: state.last_publish } : {});
            await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(answer) });
          } catch {
            // The test closed the page while its request ran.
          }
        });
      },
    });
    await waitForText(page, "#agentStatus", "✅ Активен");
    return page;
  }

  function pullLine(page) {
    return page.evaluate(() => ({
      shown: !document.getElementById("pullStatus").hidden,
      text: document.getElementById("pullStatusText").textContent,
      button: !document.getElementById("pullLoginBtn").hidden,
    }));
  }

  test("a refused session shows the line with its button; a good cycle removes it within the refresh period", async () => {
    const state = { pull: REFUSED };
    const page = await openWithPull(state);
    await waitFor(async () => (await pullLine(page)).shown, "the pull line");
    assert.deepEqual(await pullLine(page), {
      shown: true, text: "⚠️ Сессия Orbenna закончилась: задачи сервиса не приходят. Войдите снова.", button: true,
    });
    assert.equal(await page.locator("#pullLoginBtn").textContent(), "🔑 Войти снова");
    assert.equal(await page.$eval("#pullStatusText", (line) => line.getAttribute("role")), "alert");

    // The loop's next cycle is fine, and it published a task meanwhile.
    state.pull = { status: "ok", message: "", at: "1760000120" };
    state.last_publish = { at: "1760000100", platforms: ["telegram_1"], title: "Из очереди" };
    await page.focus('.platform-chip[data-platform="vk"]');
    await page.clock.fastForward(REFRESH_MS);
    await waitFor(async () => !(await pullLine(page)).shown, "the line gone after one refresh");
    assert.match(await textOf(page, "#lastPublish"), / · telegram_1 · Из очереди$/);
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.platform), "vk", "the redraw keeps the chip's focus");

    state.pull = { status: "error", message: "tasks HTTP 500: boom", at: "1760000240" };
    await page.clock.fastForward(REFRESH_MS);
    await waitFor(async () => (await pullLine(page)).shown, "the failed cycle's line");
    assert.deepEqual(await pullLine(page), { shown: true, text: "⚠️ Задачи сервиса не получены: tasks HTTP 500: boom", button: false });

    state.pull = { status: "no_session", message: "", at: "" };
    await page.clock.fastForward(REFRESH_MS);
    await waitFor(async () => !(await pullLine(page)).shown, "no line without a session");
  });

  test("a hidden page asks nothing, and asks at once when shown again", async () => {
    const state = { pull: { status: "ok", message: "", at: "" } };
    const page = await openWithPull(state);
    const setVisibility = (value) => page.evaluate((v) => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => v });
      document.dispatchEvent(new Event("visibilitychange"));
    }, value);
    await waitFor(() => page.statusRequests === 1, "the first status request");
    await setVisibility("hidden");
    await page.clock.fastForward(3 * REFRESH_MS);
    await page.waitForTimeout(300);
    assert.equal(page.statusRequests, 1, "no request while hidden");
    state.pull = REFUSED;
    await setVisibility("visible");
    await waitFor(async () => (await pullLine(page)).shown, "the line at once when shown");
    assert.equal(page.statusRequests, 2);
    await page.clock.fastForward(REFRESH_MS);
    await waitFor(() => page.statusRequests === 3, "the refresh going on");
  });

  test("the line's button logs out: the login screen follows", async () => {
    const page = await openWithPull({ pull: REFUSED });
    await page.waitForSelector("#pullLoginBtn:not([hidden])");
    await page.click("#pullLoginBtn");
    await page.waitForSelector("#loginScreen:not([hidden])");
    const storage = await page.evaluate(() => Object.keys(localStorage));
    assert.equal(storage.includes("auth_token"), false);
  });
});

describe("the channel panel", () => {
  test("each platform's panel shows its help as text, masks its secret and offers a further channel only where one is allowed", async () => {
    const page = await openDashboard(env);
    const multi = ["telegram", "vk", "youtube"];
    const instructions = await page.evaluate(() => window.platformInstructions);
    for (const [id] of PLATFORM_NAMES) {
      await openPanel(page, id);
      const info = instructions[id];
      const panel = await page.$eval(".instructions-panel", (p) => ({
        heading: p.querySelector("h3").textContent,
        steps: [...p.querySelectorAll(".instr-step")].map((s) => s.textContent),
        inputs: [...p.querySelectorAll("input")].map((i) => [i.id, i.type, i.placeholder, i.autocomplete]),
        hint: p.querySelector(".instr-hint").textContent,
        actions: [...p.querySelectorAll("button")].map((b) => [b.dataset.action, b.textContent]),
        elements: p.querySelectorAll(".instr-steps *:not(.instr-step)").length,
        active: document.querySelector(".platform-chip.is-active")?.dataset.platform,
      }));
      assert.equal(panel.heading, `📖 ${info.icon} ${info.title} · канал #1`);
      assert.deepEqual(panel.steps, info.steps);
      assert.equal(panel.elements, 0, "help text never becomes markup");
      const secretField = id === "website" ? "key_extra" : "key_api_key";
      assert.deepEqual(panel.inputs.map(([inputId, type]) => [inputId, type]),
        [["key_api_key", secretField === "key_api_key" ? "password" : "text"],
          ["key_extra", secretField === "key_extra" ? "password" : "text"]]);
      assert.deepEqual(panel.inputs.map(([, , placeholder]) => placeholder), info.fields.map((f) => f.placeholder));
      assert.ok(panel.inputs.every(([, , , autocomplete]) => autocomplete === "off" || autocomplete === "new-password"));
      assert.equal(panel.hint, `🔍 ${info.test_command}`);
      const expected = [["save", "💾 Сохранить ключи"], ["test", "✅ Проверить"]];
      if (multi.includes(id)) expected.push(["add-channel", "➕ Добавить ещё канал"]);
      assert.deepEqual(panel.actions, expected);
      assert.equal(panel.active, id);
    }
    // The Bot API address is help text that the panel shows escaped, never a
    // link or a request; the harness aborts and fails any request of the page
    // outside 127.0.0.1.
    const telegram = instructions.telegram.steps[6];
    assert.equal(telegram, "   https://api.telegram.org/bot<ВАШ_ТОКЕН>/getUpdates");
  });

  test("saving stores the keys in the agent, sends an empty extra as null and marks the badge at once", async () => {
    const page = await openDashboard(env);
    await waitForText(page, "#agentStatus", "✅ Активен");
    await openPanel(page, "telegram");
    await page.fill("#key_api_key", `  ${BOT_TOKEN} `);
    await page.fill("#key_extra", "-1001234567890");
    await page.click('[data-action="save"]');
    await waitFor(async () => (await instrMsg(page)).text === "Key saved successfully", "save message");
    assert.equal((await instrMsg(page)).color, OK_RGB);
    assert.deepEqual(await getKey("telegram_1"), { platform: "telegram_1", api_key: BOT_TOKEN, extra: "-1001234567890" });
    assert.equal(badges(await chips(page)).telegram, "✅");
    const log = await pageLog(page);
    assert.equal(log[0].message, "Ключи сохранены локально (agent): telegram_1");
    assert.ok(!JSON.stringify(log).includes(BOT_TOKEN), "the key never enters the log");

    await openPanel(page, "vk");
    await page.fill("#key_api_key", "vk1.a.token-of-the-group");
    await page.click('[data-action="save"]');
    await waitFor(async () => (await instrMsg(page)).text === "Key saved successfully", "second save");
    assert.deepEqual(await getKey("vk_1"), { platform: "vk_1", api_key: "vk1.a.token-of-the-group", extra: null });
  });

  test("saving refuses without consent or without a key, and reports an agent that cannot be reached", async () => {
    const page = await openDashboard(env);
    const keyRequests = [];
    page.on("request", (r) => { if (r.url() === `${AGENT_URL}/key`) keyRequests.push(r); });
    await openPanel(page, "zen");
    await page.click('[data-action="save"]');
    assert.deepEqual(await instrMsg(page), { text: "Заполните API-ключ / токен", color: ERROR_RGB });

    await page.fill("#key_api_key", "y0_token");
    await page.route(`${AGENT_URL}/key`, (route) => route.abort("connectionrefused"));
    await page.click('[data-action="save"]');
    await waitFor(async () => (await instrMsg(page)).text === "TypeError: Failed to fetch", "network error");
    await waitFor(async () => (await pageLog(page))[0]?.message === "Сеть при сохранении ключа: TypeError: Failed to fetch",
      "network error logged");

    await page.evaluate(() => localStorage.removeItem("keys_storage_consent_v1"));
    await page.click('[data-action="save"]');
    assert.equal((await instrMsg(page)).text, "Сначала подтвердите согласие на локальное хранение ключей");
    assert.equal(await page.isVisible("#consentScreen"), true);
    assert.equal(await page.isVisible("#mainScreen"), false);
    assert.equal(keyRequests.length, 1, "only the save with consent reached for the agent");
  });

  test("opening a channel with saved keys fills both fields; one without keys stays empty", async () => {
    await saveKey("website_1", "https://127.0.0.1:1/api/posts", "custom|token");
    const page = await openDashboard(env);
    await openPanel(page, "website");
    await waitFor(async () => (await instrMsg(page)).text === "Ключи загружены с устройства", "pre-fill message");
    assert.equal((await instrMsg(page)).color, OK_RGB);
    assert.equal(await page.inputValue("#key_api_key"), "https://127.0.0.1:1/api/posts");
    assert.equal(await page.inputValue("#key_extra"), "custom|token");

    await openPanel(page, "threads");
    await page.waitForLoadState("networkidle");
    assert.equal(await page.inputValue("#key_api_key"), "");
    assert.equal((await instrMsg(page)).text, "");
  });

  test("the add-channel button opens the agent's next number, or the one after the open channel when the agent is down", async () => {
    await saveKey("telegram_1", BOT_TOKEN, "-1001");
    await saveKey("telegram_3", BOT_TOKEN, "-1003");
    const page = await openDashboard(env);
    const heading = () => textOf(page, ".instructions-panel h3");

    await openPanel(page, "telegram");
    await page.click('[data-action="add-channel"]');
    await waitFor(async () => (await heading()).endsWith("канал #4"), "telegram channel 4");
    assert.equal(await page.getAttribute(".instructions-panel", "data-channel"), "4");

    await openPanel(page, "vk");
    const vkNext = page.waitForResponse(`${AGENT_URL}/channels/next/vk`);
    await page.click('[data-action="add-channel"]');
    await vkNext;
    await waitFor(async () => (await heading()) === "📖 📘 ВКонтакте · канал #1", "vk channel 1 (nothing saved)");

    // An answer that comes after the user opened another panel leaves that panel alone.
    let release;
    const held = new Promise((done) => { release = done; });
    await page.route(`${AGENT_URL}/channels/next/vk`, async (route) => { await held; await route.continue(); });
    await page.click('[data-action="add-channel"]');
    await openPanel(page, "youtube");
    const late = page.waitForResponse(`${AGENT_URL}/channels/next/vk`);
    release();
    await late;
    await page.waitForTimeout(100);
    assert.equal(await heading(), "📖 ▶️ YouTube · канал #1");
    await page.unroute(`${AGENT_URL}/channels/next/vk`);

    // A store the agent cannot read is shown, and no channel number is guessed.
    await page.route(`${AGENT_URL}/channels/next/**`, (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: '{"message":"keyring is locked","status":"error"}' }));
    await openPanel(page, "telegram");
    await page.click('[data-action="add-channel"]');
    await waitFor(async () => (await page.textContent("#instr-msg")) === "❌ keyring is locked", "the store error");
    assert.ok((await heading()).endsWith("канал #1"));
    await page.unroute(`${AGENT_URL}/channels/next/**`);

    await page.route(`${AGENT_URL}/channels/next/**`, (route) => route.abort("connectionrefused"));
    await openPanel(page, "telegram");
    await page.click('[data-action="add-channel"]');
    await waitFor(async () => (await heading()).endsWith("канал #2"), "the number after the open one");
    await page.click('[data-action="add-channel"]');
    await waitFor(async () => (await heading()).endsWith("канал #3"), "and again");
    // The panel of channel 3 holds the keys saved for it.
    await waitFor(async () => (await page.inputValue("#key_extra")) === "-1003", "channel 3 pre-filled");
  });
});

describe("the test post", () => {
  test("a test post reaches the platform, says it works and counts in the statistics", async () => {
    await saveKey("telegram_2", BOT_TOKEN, "-1002");
    platform.on(`POST /bot${BOT_TOKEN}/sendMessage`, { status: 200, json: { ok: true, result: { message_id: 7 } } });
    const page = await openDashboard(env);
    await page.evaluate(() => localStorage.setItem("total_posts", "4"));
    // Without the agent's numbering the add button opens the channel after the open one.
    await page.route(`${AGENT_URL}/channels/next/**`, (route) => route.abort("connectionrefused"));
    await openPanel(page, "telegram");
    await page.click('[data-action="add-channel"]');
    await waitFor(async () => (await page.inputValue("#key_extra")) === "-1002", "channel 2 pre-filled");

    const sent = platform.seen(`POST /bot${BOT_TOKEN}/sendMessage`).length;
    await page.click('[data-action="test"]');
    await waitFor(async () => (await instrMsg(page)).text === "✅ Подключение работает", "test works");
    const request = platform.seen(`POST /bot${BOT_TOKEN}/sendMessage`)[sent];
    assert.equal(request.json.chat_id, "-1002");
    assert.match(request.json.text, /Тестовое сообщение[\s\S]*Тест подключения к telegram_2/);
    assert.equal(await textOf(page, "#totalPosts"), "5");
    assert.match(await textOf(page, "#lastPublish"), / · telegram_2 · Тест$/);
  });

  test("a refused or impossible test post shows the platform's reason and logs it", async () => {
    await saveKey("telegram_1", BOT_TOKEN, "-1001");
    platform.on(`POST /bot${BOT_TOKEN}/sendMessage`,
      { status: 400, json: { ok: false, description: "Bad Request: chat not found" } });
    const page = await openDashboard(env);

    await openPanel(page, "telegram");
    await page.click('[data-action="test"]');
    const refused = "❌ Telegram API error: Bad Request: chat not found";
    await waitFor(async () => (await instrMsg(page)).text === refused, "platform refusal");
    assert.equal((await instrMsg(page)).color, ERROR_RGB);
    const [entry] = await pageLog(page);
    assert.equal(entry.level, "error");
    assert.equal(entry.message, "Тест telegram_1: Telegram API error: Bad Request: chat not found");
    assert.equal(entry.extra.status, "error");
    assert.equal(await textOf(page, "#totalPosts"), "0");

    await openPanel(page, "zen");
    await page.click('[data-action="test"]');
    await waitFor(async () => {
      const { text } = await instrMsg(page);
      return text.startsWith("❌ ") && text !== "❌ ошибка" && text !== "Отправляю тест…";
    }, "the agent's error for a channel without keys");

    await page.route(`${AGENT_URL}/publish`, (route) => route.abort("connectionrefused"));
    await page.click('[data-action="test"]');
    await waitFor(async () => (await instrMsg(page)).text === "TypeError: Failed to fetch", "no agent");
    await waitFor(async () => (await pageLog(page))[0].message === "Тест сети: TypeError: Failed to fetch", "logged");
  });
});

// Last in the file: it locks the session's real keyring (no prompter answers
// the agent's unlock) and unlocks it by replacing the keyring daemon.
describe("a store that cannot be read", () => {
  test("opening a channel says so on the panel and turns the dashboard to the store's error, and back once it opens", async () => {
    await saveKey("telegram_1", BOT_TOKEN, "-1001");
    const page = await openDashboard(env);
    await waitForText(page, "#agentStatus", "✅ Активен");
    assert.equal(badges(await chips(page)).telegram, "✅");

    lockKeyring();
    try {
      await openPanel(page, "telegram");
      const shown = await waitFor(async () => {
        const line = await instrMsg(page);
        return line.text !== "" && line;
      }, "the panel's status line", 15000);
      assert.match(shown.text, /^❌ Failed to read: .*locked/);
      assert.equal(shown.color, ERROR_RGB);
      assert.equal(await page.inputValue("#key_api_key"), "");
      const status = await textOf(page, "#agentStatus");
      assert.match(status, /^⚠️ Хранилище ключей недоступно: .*locked/);
      // The store's own text, without the read's prefix, as GET /status gives it.
      assert.ok(shown.text.endsWith(status.slice("⚠️ Хранилище ключей недоступно: ".length)), shown.text);
      assert.ok(Object.values(badges(await chips(page))).every((badge) => badge === "🔒"));
      assert.equal(await textOf(page, ".platforms-store-error"), "🔒 " + status.slice("⚠️ ".length));
    } finally {
      await unlockKeyring();
    }

    // The agent may answer a refused unlock for a moment after it came.
    await waitFor(async () => (await getKey("telegram_1")).api_key === BOT_TOKEN, "the agent reads the store again", 15000);
    await openPanel(page, "telegram");
    await waitFor(async () => (await instrMsg(page)).text === "Ключи загружены с устройства", "keys read again", 15000);
    assert.equal(await page.inputValue("#key_extra"), "-1001");
    await waitForText(page, "#agentStatus", "✅ Активен");
    assert.equal(badges(await chips(page)).telegram, "✅");
    assert.equal(await page.$(".platforms-store-error"), null);
  });
});
