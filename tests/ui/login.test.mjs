// The login flow: the order of the addresses and when it stops, the messages,
// the stored marker, the hand-over of the session to the agent, and logout;
// in the page the agent serves and in a page with the shell's bridge.

import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import {
  startUiEnvironment, storageOf, pageLog, waitFor, AGENT_URL, SITE_BASE,
} from "./harness.mjs";

const CONSENTED = { keys_storage_consent_v1: "1" };
const PASSWORD = "s3cret-pw";

let env;
before(async () => { env = await startUiEnvironment(); });
afterEach(async () => {
  env.service.reset();
  await env.checkPages();
});
after(async () => { await env?.close(); });

// Every address the page asked for, as it asked.
function recordRequests(page) {
  const urls = [];
  page.on("request", (request) => urls.push(`${request.method()} ${request.url()}`));
  return urls;
}

async function submitLogin(page, email = "anna@example.org", password = PASSWORD) {
  await page.locator("#loginEmail").fill(email);
  await page.locator("#loginPassword").fill(password);
  await page.locator("#loginForm button[type=submit]").click();
}

async function loginError(page) {
  await page.waitForFunction(() => {
    const line = document.getElementById("loginError");
    return line && !line.hidden && line.textContent !== "";
  });
  return page.locator("#loginError").textContent();
}

async function decryptedMarker(page) {
  return page.evaluate(async () => {
    const { decryptToken } = await import("/security_service.js");
    return decryptToken(localStorage.getItem("auth_token"));
  });
}

test("a login through the agent stores an encrypted marker, opens the dashboard and hands the session over", async () => {
  env.service.on("POST /content/auth/login", () => ({
    status: 200,
    json: { token: "tok-123", tenant_id: "t-1", email: "Anna@Example.org", client_id: "c-5" },
  }));
  const page = await env.openPage({ storage: CONSENTED });
  const urls = recordRequests(page);
  await submitLogin(page, "  anna@example.org ");
  await page.locator("#mainScreen").waitFor();
  assert.equal(await page.locator("#greeting").textContent(), "Привет, Anna!");

  const registered = await waitFor(() => env.service.seen("POST /api/agent/register")
    .find((r) => r.headers.authorization === "Bearer tok-123"), "the agent registers with the handed-over token");
  assert.equal(registered.via, "server");
  assert.equal(urls.filter((u) => u.startsWith("POST ")).filter((u) => !u.endsWith("/client-log")).join("\n"),
    [`POST ${AGENT_URL}/auth/login`, `POST ${AGENT_URL}/session`].join("\n"));
  const sent = env.service.seen("POST /content/auth/login")[0];
  assert.deepEqual(sent.json, { email: "anna@example.org", password: PASSWORD });

  const storage = await storageOf(page);
  assert.match(storage.auth_token, /^vl1:[A-Za-z0-9+/]+=*$/);
  assert.equal(await decryptedMarker(page), "ob:t-1");
  assert.equal(storage.auth_email, "Anna@Example.org");
  assert.equal(storage.auth_name, "Anna");
  assert.equal(storage.ob_tenant_id, "t-1");
  assert.equal(storage.ob_client_id, "c-5");
  for (const [key, value] of Object.entries(storage)) {
    assert.equal(value.includes("tok-123"), false, `${key} holds the token`);
    assert.equal(value.includes(PASSWORD), false, `${key} holds the password`);
  }

  const messages = (await waitFor(async () => {
    const log = await pageLog(page);
    return log.some((e) => e.message === "Device register via local agent requested") && log;
  }, "the hand-over is logged")).map((e) => e.message).reverse();
  assert.deepEqual(messages.slice(0, 4), [
    "Вход старт: email=anna@example.org protocol=http: host=127.0.0.1:9980 shell=false capacitor=false",
    `Вход: запрос ${AGENT_URL}/auth/login body={email,password}`,
    `Вход: ответ ${AGENT_URL}/auth/login status=200 body=` +
      '{"client_id":"c-5","email":"Anna@Example.org","tenant_id":"t-1","token":"[REDACTED]"}',
    `Вход OK via ${AGENT_URL}/auth/login token=yes`,
  ]);
  const actionLog = await waitFor(() => env.agent.logText().includes("Device register via local agent requested")
    && env.agent.logText(), "the page's lines reach logs.txt");
  assert.match(actionLog, /ui\[info\]: Вход OK via http:\/\/127\.0\.0\.1:9980\/auth\/login token=yes/);
  assert.equal(actionLog.includes("tok-123"), false);
  assert.equal(actionLog.includes(PASSWORD), false);
  assert.equal(env.agent.deviceConfig().session_token.startsWith("vl1:"), true);
});

test("credentials in the service's answers reach neither the page's log nor logs.txt, at any depth", async () => {
  const secrets = {
    token: "tok-top-1", refresh_token: "rt-top-2", access: "at-nested-3", nestedToken: "nt-nested-4",
    id: "id-deep-5", secret: "cs-deep-6", password: "pw-echo-7", key: "ak-deep-8",
  };
  env.service.on("POST /content/auth/login", () => ({
    status: 200,
    json: {
      token: secrets.token, refresh_token: secrets.refresh_token, tenant_id: "t-1",
      data: { access_token: secrets.access, token: secrets.nestedToken, items: [{ id_token: secrets.id }] },
    },
  }));
  const page = await env.openPage({ storage: CONSENTED });
  await submitLogin(page);
  await page.locator("#mainScreen").waitFor();

  env.service.on("POST /content/auth/login", () => ({
    status: 401,
    json: {
      detail: "Пароль не подходит",
      echo: { password: secrets.password, client_secret: secrets.secret, settings: [{ api_key: secrets.key }] },
    },
  }));
  const second = await env.openPage({ storage: CONSENTED });
  await submitLogin(second);
  assert.equal(await loginError(second), "401: Пароль не подходит");
  const [failure] = await pageLog(second);
  assert.equal(failure.message, "Ошибка входа: 401: Пароль не подходит");
  assert.deepEqual(failure.extra, {
    detail: "Пароль не подходит",
    echo: { password: "[REDACTED]", client_secret: "[REDACTED]", settings: [{ api_key: "[REDACTED]" }] },
  });

  const answered = (await pageLog(page)).find((e) => e.message.startsWith(`Вход: ответ ${AGENT_URL}/auth/login`));
  assert.equal(answered.message, `Вход: ответ ${AGENT_URL}/auth/login status=200 body=` +
    '{"data":{"access_token":"[REDACTED]","items":[{"id_token":"[REDACTED]"}],"token":"[REDACTED]"},' +
    '"refresh_token":"[REDACTED]","tenant_id":"t-1","token":"[REDACTED]"}');
  const actionLog = await waitFor(() => {
    const text = env.agent.logText();
    return text.includes("Ошибка входа: 401") && text;
  }, "both logins reach logs.txt");
  const stored = [JSON.stringify(await storageOf(page)), JSON.stringify(await storageOf(second))];
  for (const [name, value] of Object.entries(secrets)) {
    assert.equal(actionLog.includes(value), false, `logs.txt holds ${name}`);
    assert.equal(stored.some((text) => text.includes(value)), false, `local storage holds ${name}`);
  }
});

test("a token key that cannot be used is replaced: the old marker goes, the reason is logged once, and login works", async () => {
  const sealed = "vl1:" + Buffer.alloc(40, 7).toString("base64");
  const cases = [
    { name: "not base64", key: "%%%", reason: "не base64" },
    { name: "16 bytes", key: Buffer.alloc(16, 1).toString("base64"), reason: "16 байт вместо 32" },
  ];
  env.service.on("POST /content/auth/login", () => ({ status: 200, json: { tenant_id: "t-1" } }));
  for (const c of cases) {
    const page = await env.openPage({ storage: { ...CONSENTED, vl_master_aes256_b64: c.key, auth_token: sealed } });
    await page.locator("#loginScreen").waitFor();
    const notice = "Ключ шифрования страницы не годится (" + c.reason + "): создан новый, вход нужно повторить";
    const started = await storageOf(page);
    assert.equal(started.auth_token, undefined, c.name);
    assert.equal(Buffer.from(started.vl_master_aes256_b64, "base64").length, 32, c.name);
    assert.deepEqual((await pageLog(page)).map((e) => [e.level, e.message]), [["warn", notice]], c.name);

    await submitLogin(page);
    await page.locator("#mainScreen").waitFor();
    assert.equal(await decryptedMarker(page), "ob:t-1", c.name);
    const messages = (await pageLog(page)).map((e) => e.message);
    assert.equal(messages.filter((m) => m === notice).length, 1, c.name);
    assert.equal(messages.some((m) => m.startsWith("Сеть при входе")), false, c.name);
    await page.context().close();
  }

  // Without a stored marker the key is first used by the login, which still succeeds.
  const page = await env.openPage({ storage: { ...CONSENTED, vl_master_aes256_b64: "%%%" } });
  await submitLogin(page);
  await page.locator("#mainScreen").waitFor();
  assert.equal(await decryptedMarker(page), "ob:t-1");
  assert.equal((await pageLog(page)).filter((e) => e.message.startsWith("Ключ шифрования страницы")).length, 1);
});

test("login messages: the first answer below 500 settles the login", async () => {
  const cases = [
    [401, { detail: "Неверный пароль" }, "401: Неверный пароль"],
    [422, { detail: [{ loc: ["body"], msg: "field required" }] }, "422: field required"],
    [422, { detail: ["первый", "второй"] }, "422: первый"],
    [400, { detail: "  ", message: "плохой запрос" }, "400: плохой запрос"],
    [403, {}, "403: Неверный email или пароль"],
    [200, { detail: "нет доступа" }, "200: нет доступа"],
    [200, { email: "a@b.c" }, "200: Неверный email или пароль"],
    [404, "Not Found", "404: Not Found"],
  ];
  const page = await env.openPage({ storage: CONSENTED });
  for (const [status, answer, message] of cases) {
    env.service.on("POST /content/auth/login", () => (typeof answer === "string"
      ? { status, body: answer, headers: { "content-type": "text/plain" } }
      : { status, json: answer }));
    await page.evaluate(() => { document.getElementById("loginError").textContent = ""; });
    await submitLogin(page);
    assert.equal(await loginError(page), message, JSON.stringify(answer));
    const entry = (await pageLog(page))[0];
    assert.equal(entry.level, "error");
    assert.equal(entry.message, "Ошибка входа: " + message);
  }
  assert.equal(env.service.requests.filter((r) => r.via === "page").length, 0, "the service's own paths were not tried");
  assert.equal(await page.locator("#loginScreen").isVisible(), true);
  assert.equal((await storageOf(page)).auth_token, undefined);
});

test("a 503 from the agent moves on to the service's paths; a failed one moves on to the next", async () => {
  env.service.on("POST /content/auth/login", (request) => (request.via === "server"
    ? { status: 503, json: { detail: "maintenance" } }
    : { abort: "connectionrefused" }));
  env.service.on("POST /api/content/auth/login", () => ({ status: 200, json: { tenant_id: "t-9" } }));
  const page = await env.openPage({ storage: CONSENTED });
  await submitLogin(page);
  await page.locator("#mainScreen").waitFor();
  assert.equal(await decryptedMarker(page), "ob:t-9");
  const messages = (await pageLog(page)).map((e) => e.message);
  assert.ok(messages.includes(`Сеть при входе (${SITE_BASE}/content/auth/login): TypeError: Failed to fetch`));
  assert.ok(messages.includes(`Вход OK via ${SITE_BASE}/api/content/auth/login token=no`));
  // Without a token nothing is handed over.
  await page.waitForTimeout(300);
  assert.equal(env.service.seen("POST /api/agent/register").length, 0);
  assert.equal(messages.some((m) => m.startsWith("Device register")), false);
});

test("empty fields stop at once; the button stays disabled while a login runs", async () => {
  const page = await env.openPage({ storage: CONSENTED });
  const urls = recordRequests(page);
  await submitLogin(page, "   ", PASSWORD);
  assert.equal(await loginError(page), "Введите email и пароль");
  await submitLogin(page, "anna@example.org", "");
  assert.equal(await loginError(page), "Введите email и пароль");
  assert.equal(urls.some((u) => u.includes("/auth/login")), false);

  let release;
  const held = new Promise((done) => { release = done; });
  env.service.on("POST /content/auth/login", async () => {
    await held;
    return { status: 401, json: { detail: "нет" } };
  });
  await submitLogin(page);
  await page.waitForFunction(() => document.querySelector("#loginForm button[type=submit]").disabled);
  assert.equal(await page.locator("#loginError").isVisible(), false);
  release();
  assert.equal(await loginError(page), "401: нет");
  assert.equal(await page.locator("#loginForm button[type=submit]").isDisabled(), false);
});

// The progress line of the login card, as the user sees it.
function loginProgress(page) {
  return page.evaluate(() => {
    const line = document.getElementById("loginProgress");
    return line && !line.hidden && line.getClientRects().length > 0 ? line.textContent : null;
  });
}

// The service takes its time over the answer, which the agent waits for.
const SLOW_LOGIN_MS = 10000;
const slowLogins = [
  { name: "success", answer: { status: 200, json: { tenant_id: "t-slow" } }, settled: "#mainScreen:not([hidden])" },
  { name: "refusal", answer: { status: 401, json: { detail: "нет" } }, settled: "#loginError:not([hidden])" },
];
for (const c of slowLogins) {
  test(`a slow login shows which address it waits for until it ends (${c.name})`, async () => {
    let answered = false;
    env.service.on("POST /content/auth/login", async () => {
      await new Promise((done) => setTimeout(done, SLOW_LOGIN_MS));
      answered = true;
      return c.answer;
    });
    const page = await env.openPage({ storage: CONSENTED });
    assert.equal(await loginProgress(page), null);
    const started = Date.now();
    await submitLogin(page);
    // The agent asks the service: the line names the service's host.
    const waiting = `Вхожу… (${new URL(SITE_BASE).host})`;
    await waitFor(async () => (await loginProgress(page)) === waiting, "the progress line");
    await page.waitForTimeout(Math.max(0, started + SLOW_LOGIN_MS - 1000 - Date.now()));
    assert.equal(answered, false);
    assert.equal(await loginProgress(page), waiting);

    await page.waitForSelector(c.settled, { timeout: SLOW_LOGIN_MS });
    assert.equal(await loginProgress(page), null);
    if (c.name === "refusal") assert.equal(await page.locator("#loginError").textContent(), "401: нет");
  });
}

test("with the agent and the service unreachable the message names the last error", async () => {
  env.service.on("POST /content/auth/login", () => ({ abort: "connectionrefused" }));
  env.service.on("POST /api/content/auth/login", () => ({ abort: "connectionrefused" }));
  const page = await env.openPage({ storage: CONSENTED });
  await env.agent.stop({ removeHome: false });
  try {
    await submitLogin(page);
    assert.equal(await loginError(page),
      "Нет связи с сервером авторизации. Проверьте интернет. (TypeError: Failed to fetch)");
    assert.equal(await loginProgress(page), null);
  } finally {
    await env.restartAgent();
  }
});

test("without the agent's session route the page registers the device itself", async () => {
  env.service.on("POST /content/auth/login", () => ({ status: 200, json: { token: "tok-77", tenant_id: "t-2" } }));
  const page = await env.openPage({ storage: CONSENTED });
  await page.route(`${AGENT_URL}/session`, (route) => route.abort("connectionrefused"));
  await submitLogin(page);
  await page.locator("#mainScreen").waitFor();
  const register = await waitFor(() => env.service.seen("POST /api/agent/register").find((r) => r.via === "page"),
    "the page's own registration");
  assert.equal(register.headers.authorization, "Bearer tok-77");
  const deviceId = (await storageOf(page)).device_id;
  assert.match(deviceId, /^dev_[0-9a-f]+[0-9a-f]{6}$/);
  assert.deepEqual(register.json, { device_id: deviceId, platform: "linux", app_version: "1.0.20" });
  const messages = await waitFor(async () => {
    const list = (await pageLog(page)).map((e) => e.message);
    return list.some((m) => m.startsWith("Device register OB status=")) && list;
  }, "the registration is logged");
  assert.ok(messages.includes("Local agent session: TypeError: Failed to fetch"));
  assert.ok(messages.includes("Device register platform=linux version=1.0.20"));
  assert.ok(messages.includes('Device register OB status=200 {"ok":true}'));
});

test("logout forgets who is logged in, keeps the rest and reloads to the login screen", async () => {
  env.service.on("POST /content/auth/login", () => ({ status: 200, json: { token: "tok-9", tenant_id: "t-3", customer_id: "k-1" } }));
  const page = await env.openPage({ storage: { ...CONSENTED, vl_theme: "light", total_posts: "3" } });
  await submitLogin(page);
  await page.locator("#mainScreen").waitFor();
  await waitFor(() => env.service.seen("POST /api/agent/register").length > 0, "the hand-over");

  await Promise.all([page.waitForEvent("load"), page.locator("#logoutBtn").click()]);
  await page.locator("#loginScreen").waitFor();
  const storage = await storageOf(page);
  for (const key of ["auth_token", "auth_email", "auth_name", "ob_tenant_id"]) assert.equal(storage[key], undefined, key);
  assert.equal(storage.keys_storage_consent_v1, "1");
  assert.equal(storage.vl_theme, "light");
  assert.equal(storage.total_posts, "3");
  assert.equal(storage.ob_client_id, "k-1");
  assert.ok(storage.vl_master_aes256_b64);
  assert.ok(JSON.parse(storage.local_logs).length > 0);
  assert.equal(page.url(), `${AGENT_URL}/#login`);

  const status = await (await fetch(`${AGENT_URL}/status`)).json();
  assert.equal(status.has_session, true);
});

test("in the window a bridge answer with a token ends the login without a request of the page", async () => {
  const page = await env.openPage({
    storage: CONSENTED,
    shell: {
      ob_login: async () => ({ token: "tok-shell", tenant_id: "t-s", _http_status: 200 }),
      client_log: async () => null,
    },
  });
  const urls = recordRequests(page);
  await submitLogin(page);
  await page.locator("#mainScreen").waitFor();
  assert.deepEqual(page.shellCalls.find((c) => c.command === "ob_login").args,
    { email: "anna@example.org", password: PASSWORD });
  assert.equal(urls.some((u) => u.includes("/auth/login")), false);
  assert.equal(urls.some((u) => u.includes("/client-log")), false, "the window mirrors through client_log");
  await waitFor(() => env.service.seen("POST /api/agent/register")
    .some((r) => r.headers.authorization === "Bearer tok-shell"), "the hand-over over HTTP");

  const mirrored = page.shellCalls.filter((c) => c.command === "client_log").map((c) => c.args);
  assert.deepEqual(mirrored.find((a) => a.message.startsWith("Вход OK")),
    { message: "Вход OK via shell://ob_login token=yes", level: "info" });
  assert.ok(mirrored.some((a) => a.message === "Вход: Shell invoke ob_login"));
  assert.ok(mirrored.some((a) => a.message.includes("shell=true capacitor=false")));
});

test("in the window a slow bridge login names the service's host while it waits", async () => {
  let release;
  const answered = new Promise((done) => { release = done; });
  const page = await env.openPage({
    storage: CONSENTED,
    shell: {
      ob_login: async () => { await answered; return { tenant_id: "t-s", _http_status: 200 }; },
      client_log: async () => null,
    },
  });
  await submitLogin(page);
  const waiting = `Вхожу… (${new URL(SITE_BASE).host})`;
  await waitFor(async () => (await loginProgress(page)) === waiting, "the progress line");
  release();
  await page.locator("#mainScreen").waitFor();
  assert.equal(await loginProgress(page), null);
});

test("in the window a refused bridge login still tries the agent, whose answer settles it", async () => {
  env.service.on("POST /content/auth/login", () => ({ status: 401, json: { detail: "Пароль не подходит" } }));
  const page = await env.openPage({
    storage: CONSENTED,
    shell: {
      ob_login: async () => { throw '401: "Invalid credentials"'; },
      client_log: async () => null,
    },
  });
  await submitLogin(page);
  assert.equal(await loginError(page), "401: Пароль не подходит");
  const messages = (await pageLog(page)).map((e) => e.message);
  assert.ok(messages.includes('Shell ob_login error: 401: "Invalid credentials"'));
  assert.equal(env.service.seen("POST /content/auth/login").length, 1);
  assert.equal(env.service.requests.filter((r) => r.via === "page").length, 0);
});

test("token encryption: the vault form, plain and short values, tampering and the key's length", async () => {
  const page = await env.openPage({ storage: CONSENTED });
  const result = await page.evaluate(async () => {
    const { encryptToken, decryptToken, ENC_PREFIX, default: service } = await import("/security_service.js");
    const failure = (promise) => promise.then(() => "no failure", (error) => `${error.name}: ${error.message}`);
    const sealed = await encryptToken("ob:тест");
    const bytes = atob(sealed.slice(4)).length;
    const flipped = sealed.slice(0, 10) + (sealed[10] === "A" ? "B" : "A") + sealed.slice(11);
    const found = {
      prefix: ENC_PREFIX,
      sameExports: service.encryptToken === encryptToken && service.decryptToken === decryptToken,
      bytes,
      roundTrip: await decryptToken(sealed),
      fresh: (await encryptToken("ob:тест")) !== sealed,
      empty: [await encryptToken(""), await decryptToken("")],
      alreadySealed: await encryptToken("vl1:abc"),
      plain: await decryptToken("ob:older"),
      short: await failure(decryptToken("vl1:" + btoa("123456789012"))),
      tampered: await failure(decryptToken(flipped)),
      keyLength: atob(localStorage.getItem("vl_master_aes256_b64")).length,
    };
    // A key of another length is replaced, and what the old key sealed no longer opens.
    localStorage.setItem("vl_master_aes256_b64", btoa("sixteen bytes!!!"));
    found.underNewKey = await failure(decryptToken(sealed));
    found.replacedKeyLength = atob(localStorage.getItem("vl_master_aes256_b64")).length;
    return found;
  });
  assert.deepEqual(result, {
    prefix: "vl1:",
    sameExports: true,
    bytes: 12 + Buffer.byteLength("ob:тест") + 16,
    roundTrip: "ob:тест",
    fresh: true,
    empty: ["", ""],
    alreadySealed: "vl1:abc",
    plain: "ob:older",
    short: "Error: ciphertext too short",
    tampered: "OperationError: ",
    keyLength: 32,
    replacedKeyLength: 32,
    underNewKey: "OperationError: ",
  });
});
