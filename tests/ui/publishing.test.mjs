// Publishing from the dashboard: uploads (JSON and ZIP) with their preview,
// the manual post card, scheduled posts and their reminder, the statistics and
// the UI log's record of each publication.

import { after, afterEach, before, beforeEach, describe, test } from "node:test";
import assert from "node:assert/strict";

import { rmSync } from "node:fs";
import { dirname } from "node:path";

import { AGENT_URL, pageLog, waitFor } from "./harness.mjs";
import {
  openDashboard, recordPublishBodies, resetVault, saveKey, startDashboardEnvironment, textOf, waitForAlert, waitForText,
} from "./dashboard_helpers.mjs";
import {
  ZIP_POST, previewText, uploadInPage, writeTempFile, zeroEntry, zipBomb, zipOfOneEntry, zipWithPost, zipWithoutJson,
} from "./zip_fixture.mjs";

// Reminders are checked in a zone away from UTC, so the local time of the
// schedule field and the UTC time sent to the agent differ.
process.env.TZ = "Europe/Moscow";

const BOT_TOKEN = "5120398476:QwErTyUiOpAsDfGhJkLzXcVbNm";
const SEND_MESSAGE = `POST /bot${BOT_TOKEN}/sendMessage`;
const SENT = { status: 200, json: { ok: true, result: { message_id: 1 } } };
const PICTURE = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64");

let env;
let platform;
let stop;
let endpoint;

before(async () => {
  ({ env, platform, stop } = await startDashboardEnvironment({
    "POST /api/posts": () => ({ status: 201, json: { id: 1 } }),
    [SEND_MESSAGE]: () => SENT,
  }));
  endpoint = `${platform.url}/api/posts`;
});
after(() => stop?.());
beforeEach(resetVault);
afterEach(() => env.checkPages());

// Files larger than this go to the browser as a temporary file rather than
// through the driver's message.
const INLINE_UPLOAD_LIMIT = 8 * 1024 * 1024;

// Temporary files stay until the end: the browser reads a chosen file when the page asks.
const tempFiles = [];
after(() => tempFiles.forEach((path) => rmSync(dirname(path), { recursive: true, force: true })));

function tempFile(name, buffer) {
  const path = writeTempFile(name, buffer);
  tempFiles.push(path);
  return path;
}

async function upload(page, name, content, mimeType = "application/json") {
  const buffer = Buffer.from(content);
  if (buffer.length <= INLINE_UPLOAD_LIMIT) {
    return page.setInputFiles("#fileUpload", { name, mimeType, buffer });
  }
  return page.setInputFiles("#fileUpload", tempFile(name, buffer));
}

// Holds the platform's answers to sendMessage until release() is called.
function holdPlatform() {
  let release;
  const held = new Promise((done) => { release = done; });
  platform.on(SEND_MESSAGE, async () => {
    await held;
    return SENT;
  });
  return () => {
    release();
    platform.on(SEND_MESSAGE, () => SENT);
  };
}

function isDisabled(page, selector) {
  return page.$eval(selector, (button) => button.disabled);
}

async function previewShows(page, text) {
  await page.waitForSelector("#previewCard:not([hidden])");
  assert.equal(await textOf(page, "#previewBox"), text);
}

// Records every text that #uploadMsg is given from now on; the returned
// function reads them.
async function recordUploadStatus(page) {
  await page.evaluate(() => {
    window.__uploadTexts = [];
    new MutationObserver((records) => {
      for (const record of records) {
        if (record.type === "childList" && record.addedNodes.length === 0 && record.removedNodes.length > 0) {
          window.__uploadTexts.push("");
        }
        for (const node of record.addedNodes) window.__uploadTexts.push(node.textContent);
      }
    }).observe(document.getElementById("uploadMsg"), { childList: true, subtree: true, characterData: true });
  });
  return () => page.evaluate(() => window.__uploadTexts);
}

function publishRecords(log) {
  return log.filter((entry) => entry.message.startsWith("Публикация "));
}

describe("uploads", () => {
  test("a JSON upload shows its preview and publishes with the defaults; the record, the stats and the alert follow the agent's answer", async () => {
    await saveKey("website_1", endpoint);
    const page = await openDashboard(env);
    const bodies = recordPublishBodies(page);
    await waitForText(page, "#agentStatus", "✅ Активен");

    const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("#btnUploadJson")]);
    await chooser.setFiles({ name: "empty.json", mimeType: "application/json", buffer: Buffer.from("{}") });
    await previewShows(page, "{}");
    await page.click("#btnPublishPreview");
    assert.equal(await waitForAlert(page, 0), "Публикация с ошибками — смотрите логи");
    const [first] = bodies;
    assert.match(first.publish_id, /^upload_\d+$/);
    assert.deepEqual({ ...first, publish_id: "x" },
      { publish_id: "x", title: "Без названия", text: "", summary: null, media: null, platforms: ["telegram"] });
    assert.equal(await page.isVisible("#previewCard"), false);

    // The same field takes the next file at once; only `content` gives the text.
    await upload(page, "site.json", JSON.stringify({ title: "Сайт", content: "Привет", platforms: ["website_1"], publish_id: "" }));
    await previewShows(page, previewText({ title: "Сайт", content: "Привет", platforms: ["website_1"], publish_id: "" }));
    await page.click("#btnPublishPreview");
    assert.equal(await waitForAlert(page, 1), "Отправлено");
    assert.equal(bodies[1].text, "Привет");
    const received = platform.seen("POST /api/posts").at(-1).json;
    assert.deepEqual(received, { api_key: "", content: "Привет", title: "Сайт" });

    assert.equal(await textOf(page, "#totalPosts"), "2", "both publications count, whatever their outcome");
    await waitFor(async () => / · website_1 · Сайт$/.test(await textOf(page, "#lastPublish")), "last publication line");

    const records = await waitFor(async () => {
      const found = publishRecords(await pageLog(page));
      return found.length === 2 && found;
    }, "two publication records");
    assert.equal(records[0].level, "info");
    assert.equal(records[0].message, `Публикация ${bodies[1].publish_id} → website_1`);
    assert.deepEqual(records[0].extra, {
      publish_id: bodies[1].publish_id, title: "Сайт", platform: "website_1", status: "ok",
      ip: "198.51.100.7", result_status: "success",
    });
    assert.equal(records[1].level, "error");
    assert.deepEqual(records[1].extra, {
      publish_id: first.publish_id, title: "Без названия", platform: "telegram", status: "error",
      ip: "198.51.100.7", result_status: "error",
    });
    const reason = (await pageLog(page)).find((entry) => entry.message.startsWith("Ошибка в telegram: "));
    assert.ok(reason, "the failed channel's own reason is in the log");
    assert.equal(env.ipLookup.seen("GET /").length, 1, "the address is looked up once and then cached");
    assert.equal(env.ipLookup.seen("GET /")[0].query.get("format"), "json");
    await waitFor(() => env.agent.logText().includes(`ui[info]: Публикация ${bodies[1].publish_id} → website_1`),
      "the record reaches logs.txt");
  });

  test("a ZIP upload publishes its first JSON entry, here the archive's second entry", async () => {
    await saveKey("website_1", endpoint);
    const page = await openDashboard(env);
    const archive = await zipWithPost();
    await upload(page, "bundle.ZIP", archive, "application/octet-stream");
    await previewShows(page, previewText(ZIP_POST));
    await page.click("#btnPublishPreview");
    assert.equal(await waitForAlert(page, 0), "Отправлено");
    assert.deepEqual(platform.seen("POST /api/posts").at(-1).json,
      { api_key: "", content: ZIP_POST.text, title: ZIP_POST.title });

    // The window tests hand the archive over by script; it takes the same road.
    await page.evaluate(`(${uploadInPage})(${JSON.stringify(archive.toString("base64"))}, "bundle.zip", "application/zip")`);
    await previewShows(page, previewText(ZIP_POST));
  });

  const MIB = 1024 * 1024;
  const LIMIT = "агент принимает не больше 32 МБ";
  const unreadable = [
    { name: "a ZIP without a JSON entry", file: "media.zip", content: zipWithoutJson, alert: /^Не удалось прочитать файл: Error: В ZIP нет JSON$/ },
    { name: "a file that is not JSON", file: "post.json", content: async () => "{not json", alert: /^Не удалось прочитать файл: SyntaxError: / },
    { name: "a JSON nested 5,000 levels deep", file: "deep.json", content: async () => "[".repeat(5000) + "]".repeat(5000),
      alert: /^Не удалось прочитать файл: Файл вложен слишком глубоко: больше 128 уровней$/ },
    { name: "a file over the agent's body limit", file: "huge.json", content: async () => Buffer.alloc(33 * MIB, 0x20),
      alert: new RegExp(`^Не удалось прочитать файл: Файл слишком большой \\(33 МБ\\): ${LIMIT}$`) },
    { name: "a ZIP whose entry inflates to 1.5 GiB", file: "bomb.zip", content: async () => zipBomb(),
      alert: new RegExp(`^Не удалось прочитать файл: Файл bomb\\.json в архиве слишком большой \\(1,5 ГБ\\): ${LIMIT}$`) },
    { name: "a ZIP whose directory understates its entry", file: "liar.zip",
      content: async () => zipOfOneEntry(zeroEntry("liar.json", 3, 100)),
      alert: new RegExp(`^Не удалось прочитать файл: Файл liar\\.json в архиве слишком большой \\(больше 32 МБ\\): ${LIMIT}$`) },
  ];
  for (const c of unreadable) {
    test(`${c.name} is refused with the reader's error`, async () => {
      const page = await openDashboard(env);
      const statuses = await recordUploadStatus(page);
      // A refusal by size may come before upload() returns.
      await upload(page, c.file, await c.content(), c.file.endsWith(".zip") ? "application/zip" : "application/json");
      const alert = await waitForAlert(page, 0);
      assert.match(alert, c.alert);
      assert.equal(await page.isVisible("#previewCard"), false);
      const [entry] = await pageLog(page);
      assert.equal(entry.level, "error");
      assert.equal(entry.message, "Загрузка файла: " + alert.slice("Не удалось прочитать файл: ".length));
      assert.deepEqual(await statuses(), ["Читаю файл…", ""], "the upload says it is being read, then stops saying so");
      assert.equal(await page.isVisible("#uploadMsg"), false);
    });
  }

  test("a 30 MB upload shows a capped preview with data: URLs as their size; the post itself is not capped", async () => {
    const picture = "data:image/png;base64," + "A".repeat(2 * MIB);
    const post = { title: "Большой", media: [picture], text: "word ".repeat(6 * 1000 * 1000), platforms: ["telegram"] };
    const page = await openDashboard(env);
    await upload(page, "big.json", JSON.stringify(post));
    await page.waitForSelector("#previewCard:not([hidden])", { timeout: 10000 });
    const marked = { ...post, media: ["data:image/png;base64,… (2 МБ)"] };
    assert.equal(await textOf(page, "#previewBox"), previewText(marked).slice(0, 20000) + "…");
    await page.click("#btnCancelPreview", { timeout: 2000 });

    // The browser test's request routing copies every body through the
    // driver, so the publication itself is checked with a smaller post.
    const bodies = recordPublishBodies(page);
    const longer = { title: "Длинный", text: "слово ".repeat(10000), platforms: ["telegram"] };
    await upload(page, "long.json", JSON.stringify(longer));
    await page.waitForSelector("#previewCard:not([hidden])");
    assert.ok((await textOf(page, "#previewBox")).endsWith("…"));
    await page.click("#btnPublishPreview");
    assert.equal(await waitForAlert(page, 0), "Публикация с ошибками — смотрите логи");
    assert.equal(bodies[0].text, longer.text);
  });

  test("a double click on the preview's button publishes once; the button waits for the answer", async () => {
    await saveKey("telegram_1", BOT_TOKEN, "-1009");
    const page = await openDashboard(env);
    const bodies = recordPublishBodies(page);
    await upload(page, "post.json", JSON.stringify({ title: "Один раз", text: "t", platforms: ["telegram_1"] }));
    await page.waitForSelector("#previewCard:not([hidden])");
    const release = holdPlatform();
    try {
      await page.dblclick("#btnPublishPreview");
      await waitForText(page, "#previewMsg", "Отправляю…");
      assert.equal(await isDisabled(page, "#btnPublishPreview"), true);
    } finally {
      release();
    }
    assert.equal(await waitForAlert(page, 0), "Отправлено");
    assert.equal(bodies.length, 1);
    assert.equal(await isDisabled(page, "#btnPublishPreview"), false);

    // A failure gives the button back too, with the preview kept.
    await upload(page, "post.json", JSON.stringify({ title: "Снова", text: "t", platforms: ["telegram_1"] }));
    await page.waitForSelector("#previewCard:not([hidden])");
    await page.route(`${AGENT_URL}/publish`, (route) => route.abort("connectionrefused"));
    await page.click("#btnPublishPreview");
    assert.equal(await waitForAlert(page, 1), "Ошибка публикации: TypeError: Failed to fetch");
    assert.equal(await isDisabled(page, "#btnPublishPreview"), false);
    assert.equal(await textOf(page, "#previewMsg"), "Ошибка публикации: TypeError: Failed to fetch");
    assert.equal(await page.isVisible("#previewCard"), true);
  });

  test("an upload the agent refuses as plain text keeps the preview and shows the agent's text", async () => {
    const page = await openDashboard(env);
    await upload(page, "bad.json", JSON.stringify({ publish_id: 42, title: "Число", text: "t" }));
    await previewShows(page, previewText({ publish_id: 42, title: "Число", text: "t" }));
    await page.click("#btnPublishPreview");
    const alert = await waitForAlert(page, 0);
    assert.match(alert, /^Ошибка публикации: Error: Expected JSON from local agent, got: \S/);
    assert.ok(alert.length <= "Ошибка публикации: Error: Expected JSON from local agent, got: ".length + 120);
    assert.equal(await page.isVisible("#previewCard"), true);
    const records = await waitFor(async () => {
      const found = publishRecords(await pageLog(page));
      return found.length === 1 && found;
    }, "the failed publication's record");
    assert.equal(records[0].extra.status, "error");
    assert.equal(records[0].extra.result_status, "error");
    assert.ok((await pageLog(page)).some((e) => e.message === "Публикация: " + alert.slice("Ошибка публикации: ".length)));

    await page.click("#btnCancelPreview");
    assert.equal(await page.isVisible("#previewCard"), false);
    await page.$eval("#btnPublishPreview", (button) => button.click());
    await page.waitForTimeout(200);
    assert.equal(page.alerts.length, 1, "nothing is pending after cancel");
  });
});

describe("the manual post", () => {
  async function openManual(page) {
    await waitForText(page, "#agentStatus", "✅ Активен");
    await page.click("#btnManualPost");
    await page.waitForSelector("#manualPostCard:not([hidden])");
  }

  const SEND_BUTTONS = ["#btnManualPublishNow", "#btnManualSchedule"];

  function sendButtonsDisabled(page) {
    return Promise.all(SEND_BUTTONS.map((selector) => isDisabled(page, selector)));
  }

  function manualChannels(page) {
    return page.$$eval("#manualChannels input[type=checkbox]", (boxes) => boxes.map((b) => b.value));
  }

  test("two ticked channels and a picture: the data URL reaches the agent in media, both platforms get the post", async () => {
    await saveKey("telegram_1", BOT_TOKEN, "-1009");
    await saveKey("website_1", endpoint);
    const page = await openDashboard(env);
    const bodies = recordPublishBodies(page);
    await openManual(page);
    assert.equal(await textOf(page, "#manualChannels .manual-channels-hint"), "Выберите каналы для публикации:");
    assert.deepEqual(await manualChannels(page), ["telegram_1", "website_1"]);

    await page.fill("#manualTitle", "  Новость  ");
    await page.fill("#manualText", "Текст новости");
    await page.check('#manualChannels input[value="website_1"]');
    await page.check('#manualChannels input[value="telegram_1"]');
    await page.setInputFiles("#manualImage", { name: "dot.png", mimeType: "image/png", buffer: PICTURE });
    const sentToSite = platform.seen("POST /api/posts").length;
    await page.click("#btnManualPublishNow");
    assert.equal(await waitForAlert(page, 0), "Опубликовано");
    await waitForText(page, "#manualMsg", "Готово");

    const [post] = bodies;
    assert.match(post.publish_id, /^manual_\d+$/);
    assert.deepEqual({ ...post, publish_id: "x" }, {
      publish_id: "x", title: "Новость", text: "Текст новости", summary: null,
      media: [`data:image/png;base64,${PICTURE.toString("base64")}`],
      platforms: ["website_1", "telegram_1"], scheduled_time: null,
    });
    assert.equal(platform.seen("POST /api/posts").length, sentToSite + 1);
    assert.match(platform.seen(`POST /bot${BOT_TOKEN}/sendMessage`).at(-1).json.text, /Текст новости/);
    assert.equal(await page.inputValue("#manualText"), "Текст новости", "the card keeps its fields");
    assert.match(await textOf(page, "#lastPublish"), /website_1 · /);

    const [record] = await waitFor(async () => {
      const found = publishRecords(await pageLog(page));
      return found.length === 1 && found;
    }, "the publication record");
    assert.equal(record.message, `Публикация ${post.publish_id} → website_1,telegram_1`);
    assert.equal(record.extra.platform, "website_1,telegram_1");
    assert.equal(record.extra.result_status, "success");
  });

  test("a channel that fails is named with its reason, even when another channel was sent", async () => {
    await saveKey("website_1", endpoint);
    await saveKey("vk_2", "vk1.a.group-token", "123");
    const page = await openDashboard(env, { beforeLoad: (p) => p.route(`${AGENT_URL}/status`, (r) => r.abort()) });
    await page.click("#btnManualPost");
    // Without a status answer the card offers channel 1 of every platform.
    assert.deepEqual(await manualChannels(page),
      ["telegram_1", "vk_1", "zen_1", "youtube_1", "threads_1", "website_1", "max_1"]);
    await page.fill("#manualText", "Пост");
    await page.check('#manualChannels input[value="website_1"]');
    await page.check('#manualChannels input[value="vk_1"]');
    await page.click("#btnManualPublishNow");
    assert.equal(await waitForAlert(page, 0), "С ошибками");
    const message = await textOf(page, "#manualMsg");
    const [headline, ...lines] = message.split("\n");
    assert.equal(headline, "Ошибки — смотрите логи");
    assert.deepEqual(lines.map((l) => l.split(":")[0]).sort(), ["✅ website_1", "❌ vk_1"]);
    const vkLine = lines.find((l) => l.startsWith("❌ vk_1: "));
    const reason = vkLine.slice("❌ vk_1: ".length);
    assert.ok(reason.length > 0 && reason !== "ошибка");
    const log = await waitFor(async () => {
      const entries = await pageLog(page);
      return entries.some((e) => e.message === `Ошибка в vk_1: ${reason}`) && entries;
    }, "the reason in the log");
    assert.equal(publishRecords(log)[0].level, "error");
  });

  test("a double click sends the post once; both send buttons wait for every outcome", async () => {
    await saveKey("telegram_1", BOT_TOKEN, "-1009");
    const page = await openDashboard(env);
    const bodies = recordPublishBodies(page);
    await openManual(page);
    await page.fill("#manualText", "Один раз");
    await page.check('#manualChannels input[value="telegram_1"]');
    const sent = platform.seen(SEND_MESSAGE).length;
    const release = holdPlatform();
    try {
      await page.dblclick("#btnManualPublishNow");
      await waitForText(page, "#manualMsg", "Отправляю…");
      assert.deepEqual(await sendButtonsDisabled(page), [true, true]);
      await page.waitForTimeout(300);
    } finally {
      release();
    }
    assert.equal(await waitForAlert(page, 0), "Опубликовано");
    await waitForText(page, "#manualMsg", "Готово");
    assert.equal(bodies.length, 1);
    assert.equal(platform.seen(SEND_MESSAGE).length, sent + 1);
    assert.deepEqual(await sendButtonsDisabled(page), [false, false]);

    await page.route(`${AGENT_URL}/publish`, (route) => route.abort("connectionrefused"));
    await page.click("#btnManualPublishNow");
    await waitForText(page, "#manualMsg", "TypeError: Failed to fetch");
    assert.deepEqual(await sendButtonsDisabled(page), [false, false]);
  });

  test("a post over the agent's limit is refused before sending; the agent's own refusal shows its reason", async () => {
    const page = await openDashboard(env);
    const bodies = recordPublishBodies(page);
    await openManual(page);
    await page.fill("#manualText", "С большой картинкой");
    await page.check('#manualChannels input[value="telegram_1"]');
    await page.setInputFiles("#manualImage", tempFile("big.png", Buffer.alloc(50 * 1024 * 1024)));
    await page.click("#btnManualPublishNow");
    const message = await waitFor(async () => {
      const text = await textOf(page, "#manualMsg");
      return text !== "Отправляю…" && text !== "" && text;
    }, "the refusal");
    assert.equal(message, "Пост слишком большой (66,7 МБ): агент принимает не больше 32 МБ");
    assert.deepEqual(bodies, []);
    assert.deepEqual(await sendButtonsDisabled(page), [false, false]);
    assert.equal((await pageLog(page)).some((e) => e.message === "Ручной пост: " + message), true);

    await page.setInputFiles("#manualImage", []);
    await page.route(`${AGENT_URL}/publish`,
      (route) => route.fulfill({ status: 413, contentType: "text/plain", body: "Request body too large" }));
    await page.click("#btnManualPublishNow");
    await waitForText(page, "#manualMsg", "Пост слишком большой для агента: Request body too large");
  });

  test("the card refuses a post without text, without channels, or scheduled without a time, and sends nothing", async () => {
    const page = await openDashboard(env);
    const bodies = recordPublishBodies(page);
    await openManual(page);
    await page.click("#btnManualPublishNow");
    assert.equal(await textOf(page, "#manualMsg"), "Введите текст поста");
    await page.fill("#manualText", "  ");
    await page.click("#btnManualPublishNow");
    assert.equal(await textOf(page, "#manualMsg"), "Введите текст поста");
    await page.fill("#manualText", "Текст");
    await page.click("#btnManualPublishNow");
    assert.equal(await textOf(page, "#manualMsg"), "Выберите хотя бы один канал");
    await page.check('#manualChannels input[value="telegram_1"]');
    await page.uncheck('#manualChannels input[value="telegram_1"]');
    await page.click("#btnManualPublishNow");
    assert.equal(await textOf(page, "#manualMsg"), "Выберите хотя бы один канал");
    await page.check('#manualChannels input[value="max_1"]');
    await page.click("#btnManualSchedule");
    assert.equal(await textOf(page, "#manualMsg"), "Укажите дату/время расписания");
    await page.click("#btnManualCancel");
    assert.equal(await page.isVisible("#manualPostCard"), false);
    assert.deepEqual(bodies, []);
    assert.deepEqual(page.alerts, []);
  });

  // The page's clock is set to 09:00 UTC (12:00 in Moscow); the schedule field takes Moscow time.
  const NOW = new Date("2030-03-04T09:00:00.000Z");
  const reminders = [
    { name: "granted: the reminder shows five minutes before", at: "2030-03-04T12:10", permission: "granted",
      utc: "2030-03-04T09:10:00.000Z", shown: true },
    { name: "not decided: it asks, and shows once granted", at: "2030-03-04T12:10", permission: "default",
      answer: "granted", utc: "2030-03-04T09:10:00.000Z", shown: true },
    { name: "asked and denied: nothing shows", at: "2030-03-04T12:10", permission: "default", answer: "denied",
      utc: "2030-03-04T09:10:00.000Z", shown: false },
    { name: "three minutes ahead: sent, and no reminder is armed", at: "2030-03-04T12:03", permission: "granted",
      utc: "2030-03-04T09:03:00.000Z", shown: false },
  ];
  for (const c of reminders) {
    test(`a scheduled post goes to the agent at once in UTC; ${c.name}`, async () => {
      const page = await openDashboard(env, {
        beforeLoad: async (p) => {
          await p.clock.install({ time: NOW });
          await p.addInitScript(({ permission, answer }) => {
            window.__notifications = [];
            window.__permissionAsked = 0;
            window.Notification = class {
              static permission = permission;
              static requestPermission() {
                window.__permissionAsked += 1;
                return Promise.resolve(answer);
              }
              constructor(title, options) {
                window.__notifications.push({ title, body: options?.body });
              }
            };
          }, { permission: c.permission, answer: c.answer ?? null });
        },
      });
      const bodies = recordPublishBodies(page);
      await openManual(page);
      await page.fill("#manualTitle", "Анонс");
      await page.fill("#manualText", "Скоро");
      await page.check('#manualChannels input[value="telegram_1"]');
      await page.fill("#manualSchedule", c.at);
      await page.click("#btnManualSchedule");
      await waitFor(() => bodies.length === 1, "the post is sent");
      assert.equal(bodies[0].scheduled_time, c.utc);
      await waitFor(async () => (await textOf(page, "#manualMsg")).startsWith("Ошибки — смотрите логи"), "answer shown");
      assert.deepEqual(page.alerts, [], "the scheduled variant shows no alert");

      await page.clock.runFor("04:50");
      assert.deepEqual(await page.evaluate(() => window.__notifications), []);
      await page.clock.runFor("05:20");
      if (c.shown) {
        await waitFor(async () => (await page.evaluate(() => window.__notifications.length)) > 0, "the reminder");
      }
      const expected = c.shown ? [{ title: "Напоминание", body: "Через 5 минут: Анонс" }] : [];
      assert.deepEqual(await page.evaluate(() => window.__notifications), expected);
    });
  }
});
