// The page's own log (masks, the 500-entry cap, drawing, export, clearing,
// mirroring into logs.txt), the public address lookup and the settings card.

import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { startUiEnvironment, storageOf, pageLog, waitFor, SITE_BASE } from "./harness.mjs";

const DASHBOARD = { keys_storage_consent_v1: "1", auth_token: "ob:1", auth_email: "anna@example.org" };

let env;
before(async () => { env = await startUiEnvironment(); });
afterEach(async () => {
  env.service.reset();
  env.ipLookup.reset();
  await env.checkPages();
});
after(async () => { await env?.close(); });

async function dashboard(options = {}) {
  const page = await env.openPage({ ...options, storage: { ...DASHBOARD, ...(options.storage ?? {}) } });
  if (options.open !== false) await page.locator("#mainScreen").waitFor();
  return page;
}

function pushLog(page, level, message, extra) {
  return page.evaluate(async ([l, m, x]) => (await import("/app.js")).pushLog(l, m, x ?? undefined), [level, message, extra]);
}

test("tokens of the known forms are masked before an entry is kept or mirrored", async () => {
  const cases = [
    ["auth Bearer abc.DEF-123/x done", "auth [REDACTED] done"],
    ["BEARER   tok", "[REDACTED]"],
    ["GET http://127.0.0.1:9/bot123456:AAHk-9_zQwErTyUiOp/sendMessage failed",
      "GET http://127.0.0.1:9/[REDACTED]/sendMessage failed"],
    ["short bot12:abc stays", "short bot12:abc stays"],
    ["vk token vk1.a.Xy_z-01.QQ and more", "vk token [REDACTED] and more"],
    ["vault vl1:QUJD+/ef== end", "vault [REDACTED] end"],
    ["password=hunter2", "password=hunter2"],
  ];
  const page = await dashboard();
  for (const [message, stored] of cases) {
    await pushLog(page, "warn", message);
    const entry = (await pageLog(page))[0];
    assert.equal(entry.message, stored, message);
  }
  const entry = (await pageLog(page))[0];
  assert.deepEqual(Object.keys(entry), ["t", "level", "message", "extra"]);
  assert.match(entry.t, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.equal(entry.extra, null);

  const text = await waitFor(() => env.agent.logText().includes("ui[warn]: ***=hunter2") && env.agent.logText(),
    "the mirrored lines reach logs.txt");
  assert.match(text, /ui\[warn\]: auth \[REDACTED\] done\n/);
  assert.match(text, /ui\[warn\]: GET http:\/\/127\.0\.0\.1:9\/\[REDACTED\]\/sendMessage failed\n/);
  for (const secret of ["abc.DEF-123", "AAHk-9_zQwErTyUiOp", "vk1.a.", "QUJD+/ef"]) {
    assert.equal(text.includes(secret), false, secret);
  }
});

test("the log keeps the newest 500 entries, newest first", async () => {
  const old = Array.from({ length: 500 }, (_, i) => ({ t: "2026-01-01T00:00:00.000Z", level: "info", message: `old ${i}`, extra: null }));
  const page = await dashboard({ storage: { local_logs: JSON.stringify(old) } });
  await pushLog(page, "info", "new");
  const log = await pageLog(page);
  assert.equal(log.length, 500);
  assert.equal(log[0].message, "new");
  assert.equal(log[1].message, "old 0");
  assert.equal(log[499].message, "old 498");
});

test("the logs card draws one line per entry and toggles", async () => {
  const page = await dashboard({ storage: { local_logs: "{not json" } });
  await page.locator("#btnLogs").click();
  assert.equal(await page.locator("#logsCard").isVisible(), true);
  assert.equal(await page.locator("#logsBox").textContent(), "Логов пока нет.");

  await pushLog(page, "info", "plain");
  await pushLog(page, "error", "<b>tag</b> & \"q\"", {
    title: "T", publish_id: "p1", ip: "1.2.3.4", status: "ok", platform: "telegram_1", result_status: "x", other: 1,
  });
  await pushLog(page, "warn", "empty extra", { platform: "", other: 2 });
  const lines = (await page.locator("#logsBox").textContent()).split("\n");
  const log = await pageLog(page);
  assert.deepEqual(lines, [
    `[${log[0].t}] warn: empty extra | `,
    `[${log[1].t}] error: <b>tag</b> & "q" | platform=telegram_1, status=ok, ip=1.2.3.4, publish_id=p1, title=T`,
    `[${log[2].t}] info: plain`,
  ]);
  assert.equal(await page.locator("#logsBox b").count(), 0);

  await page.locator("#btnLogs").click();
  assert.equal(await page.locator("#logsCard").isVisible(), false);
});

test("export writes one JSON line per entry under the UTC date, then logs itself", async () => {
  // 23:30 UTC is already the next day in Vladivostok.
  const page = await dashboard({ open: false, timezoneId: "Asia/Vladivostok" });
  await page.clock.install({ time: new Date("2026-03-01T23:30:00Z") });
  await page.goto("http://127.0.0.1:9980/");
  await page.locator("#mainScreen").waitFor();
  for (const n of [1, 2, 3]) await pushLog(page, "info", `entry ${n}`, n === 2 ? { platform: "vk_1" } : undefined);
  const before = await pageLog(page);

  await page.locator("#btnLogs").click();
  const [download] = await Promise.all([page.waitForEvent("download"), page.locator("#btnExportLogs").click()]);
  assert.equal(download.suggestedFilename(), "vestral-logs-2026-03-01.jsonl");
  const content = await readFile(await download.path(), "utf8");
  assert.equal(content, before.map((e) => JSON.stringify(e)).join("\n"));
  assert.equal(content.split("\n").length, 3);
  assert.equal((await pageLog(page))[0].message, "Экспорт лога: 3 записей");
});

test("clearing empties the log without a trace; an empty export is []", async () => {
  const page = await dashboard();
  await pushLog(page, "info", "to be cleared");
  await waitFor(() => env.agent.logText().includes("ui[info]: to be cleared"), "the entry is mirrored");
  const linesBefore = env.agent.logText().split("\n").length;
  await page.locator("#btnLogs").click();
  await page.locator("#btnClearLogs").click();
  assert.equal(await page.locator("#logsBox").textContent(), "Логов пока нет.");
  assert.equal((await storageOf(page)).local_logs, undefined);

  const [download] = await Promise.all([page.waitForEvent("download"), page.locator("#btnExportLogs").click()]);
  assert.equal(await readFile(await download.path(), "utf8"), "[]");
  const log = await pageLog(page);
  assert.deepEqual(log.map((e) => e.message), ["Экспорт лога: 0 записей"]);
  await waitFor(() => env.agent.logText().includes("Экспорт лога: 0 записей"), "the export line is mirrored");
  assert.equal(env.agent.logText().split("\n").length, linesBefore + 1, "clearing itself wrote nothing");
});

test("the public address is looked up once and cached; a failed lookup is asked again", async () => {
  const page = await dashboard();
  const ip = () => page.evaluate(async () => (await import("/app.js")).getCachedClientIp());

  env.ipLookup.on("GET /", () => ({ abort: "connectionrefused" }));
  assert.equal(await ip(), "unknown");
  assert.equal((await storageOf(page)).vl_client_ip_cache, "unknown");
  env.ipLookup.on("GET /", () => ({ status: 200, json: { ip: "203.0.113.9" } }));
  assert.equal(await ip(), "203.0.113.9");
  assert.equal(await ip(), "203.0.113.9");
  assert.equal(env.ipLookup.seen("GET /").length, 2);
  assert.equal(env.ipLookup.seen("GET /")[1].query.get("format"), "json");
  assert.equal((await storageOf(page)).vl_client_ip_cache, "203.0.113.9");
});

test("settings: the security section, and the platforms and guide buttons", async () => {
  const page = await dashboard();
  await page.locator("#btnSettings").click();
  assert.equal(await page.locator("#settingsCard").isVisible(), true);
  const host = new URL(SITE_BASE).hostname;
  const content = page.locator("#settingsContent");
  assert.equal(await content.locator("h3").textContent(), "🔐 Безопасность");
  const paragraphs = await content.locator(".security-block p").allTextContents();
  assert.deepEqual(paragraphs.slice(0, 4).map((p) => p.trim()), [
    "✅ Ключи от соцсетей шифруются (AES-256-GCM) и хранятся только на вашем устройстве.",
    "✅ На Android/iOS — Capacitor Preferences (+ резерв localStorage). На desktop — локальный агент.",
    `✅ Ключи не отправляются на ${host}.`,
    "✅ Локальный журнал действий можно экспортировать в разделе «Логи».",
  ]);
  assert.equal(await content.locator("b").textContent(), "не отправляются");
  const links = await content.locator("a").evaluateAll((list) => list.map((a) => [a.textContent, a.href, a.dataset.external]));
  assert.deepEqual(links, [
    ["Политика конфиденциальности", `${SITE_BASE}/legal/shared/privacy`, "1"],
    ["Юридические документы", `${SITE_BASE}/legal/publication`, "1"],
  ]);
  const [popup] = await Promise.all([page.waitForEvent("popup"), content.locator("a").nth(1).click()]);
  assert.equal(popup.url(), `${SITE_BASE}/legal/publication`);
  await popup.close();

  await page.locator("#btnSettings").click();
  assert.equal(await page.locator("#settingsCard").isVisible(), true, "pressing again keeps the card");
  await page.locator("#btnSettingsGuide").click();
  assert.equal(await page.locator("#settingsCard").isVisible(), false);
  assert.equal(await page.locator("#setupGuide").evaluate((d) => d.open), true);

  await page.locator("#btnSettings").click();
  await page.locator("#btnSettingsPlatforms").click();
  assert.equal(await page.locator("#settingsCard").isVisible(), false);
  await page.locator("#instructionsContainer .instructions-panel").waitFor();
  assert.match(await page.locator("#instructionsContainer").innerText(), /Telegram · канал #1/);
});

test("the page served by the agent mirrors entries to POST /client-log", async () => {
  const page = await dashboard();
  const posted = page.waitForRequest((r) => r.url().endsWith("/client-log"));
  await pushLog(page, "error", "mirror me");
  const request = await posted;
  assert.deepEqual(request.postDataJSON(), { message: "mirror me", level: "error" });
  assert.equal(request.headers()["content-type"], "application/json");
  await waitFor(() => env.agent.logText().includes("ui[error]: mirror me"), "the line in logs.txt");
});

test("a mirror that fails is said once in the page's own log, and again after one that worked", async () => {
  const page = await dashboard();
  let refuse = true;
  await page.route("**/client-log", (route) => (refuse ? route.abort("connectionrefused") : route.continue()));
  const failures = async () => (await pageLog(page)).filter((entry) => entry.message.startsWith("Запись не дошла до logs.txt"));
  await pushLog(page, "info", "first");
  await pushLog(page, "info", "second");
  await waitFor(async () => (await failures()).length === 1, "the failure said");
  await page.waitForTimeout(300);
  const [said] = await failures();
  assert.equal(said.level, "warn");
  assert.match(said.message, /^Запись не дошла до logs.txt, дальше записи остаются только здесь: TypeError: /);
  assert.equal((await failures()).length, 1, "once for a run of failures");

  refuse = false;
  await pushLog(page, "info", "third");
  await waitFor(() => env.agent.logText().includes("ui[info]: third"), "the line in logs.txt");
  refuse = true;
  await pushLog(page, "info", "fourth");
  await waitFor(async () => (await failures()).length === 2, "said again after a mirror that worked");
  assert.equal(env.agent.logText().includes("Запись не дошла"), false, "the failure line is the page's own");
});
