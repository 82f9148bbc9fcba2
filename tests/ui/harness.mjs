// Browser-test harness for the web UI: vestral-agent as a process with a
// temporary HOME and a loopback HTTPS stand-in for the content service,
// Debian's Chromium driven by playwright-core, and request routing in the
// browser that answers the service's host and the IP lookup from the test and
// blocks (and reports) every other request that leaves 127.0.0.1.
//
// Typical use in a node:test file:
//
//   const env = await startUiEnvironment();           // in before()
//   const page = await env.openPage();                 // fresh storage each time
//   ...
//   await env.checkPages();                            // in afterEach(): stray requests, page errors
//   await env.close();                                 // in after()

import { chromium } from "playwright-core";
import { spawn, spawnSync, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, readFileSync, writeFileSync, existsSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import https from "node:https";

export const REPO_ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
export const FRONTEND_DIR = join(REPO_ROOT, "src", "frontend");
export const AGENT_URL = "http://127.0.0.1:9980";

const AGENT_READY_TIMEOUT_MS = 15000;
const AGENT_STOP_TIMEOUT_MS = 5000;
// Platform hosts of an agent started here point at a closed loopback port
// unless a test gives its own, so a publication can never leave the machine.
const CLOSED_LOOPBACK = "https://127.0.0.1:9";
const PLATFORM_API_VARIABLES = [
  "VESTRAL_TELEGRAM_API", "VESTRAL_MAX_API", "VESTRAL_VK_API", "VESTRAL_DZEN_API",
  "VESTRAL_YOUTUBE_API", "VESTRAL_THREADS_API", "VESTRAL_TILDA_API",
];
const CHROMIUM_ARGS = [
  "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
  "--disable-sync", "--no-first-run", "--no-default-browser-check",
];

// The two outside addresses the page knows. The agent serves config.js with
// its own service address, so the page's service is the stand-in that
// startUiEnvironment starts (SITE_BASE is set then); the IP lookup keeps the
// address of the source's config.js, which the browser answers itself.
function configValue(name) {
  const text = readFileSync(join(FRONTEND_DIR, "config.js"), "utf8");
  const match = text.match(new RegExp(`export const ${name} = "([^"]+)";`));
  if (!match) throw new Error(`config.js has no ${name}`);
  return match[1];
}
export let SITE_BASE = configValue("SITE_BASE");
export const IP_LOOKUP_URL = configValue("IP_LOOKUP_URL");

export function sleep(ms) {
  return new Promise((done) => setTimeout(done, ms));
}

// Polls until check() gives a truthy value; fails with the message after the time-out.
export async function waitFor(check, message, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out: ${message}`);
    await sleep(50);
  }
}

// ---- Test certificate authority --------------------------------------------

let caCache = null;

// A certificate authority made once per test process with the openssl tool,
// and one server certificate for 127.0.0.1 and localhost signed by it.
// Nothing outside this process's files trusts it; the agent is told of it
// through VESTRAL_CA_FILE.
export function testCa() {
  if (caCache) return caCache;
  const dir = mkdtempSync(join(tmpdir(), "vestral-ui-ca-"));
  const run = (...args) => execFileSync("openssl", args, { cwd: dir, stdio: ["ignore", "ignore", "pipe"] });
  run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
    "-out", "ca.pem", "-days", "30", "-subj", "/O=Vestral tests/CN=Vestral UI test CA",
    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign");
  run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key",
    "-out", "server.csr", "-subj", "/O=Vestral tests/CN=127.0.0.1");
  writeFileSync(join(dir, "server.ext"),
    "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n" +
    "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost,IP:::1\n");
  run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
    "-out", "server.pem", "-days", "30", "-extfile", "server.ext");
  caCache = {
    dir,
    caFile: join(dir, "ca.pem"),
    cert: readFileSync(join(dir, "server.pem")),
    key: readFileSync(join(dir, "server.key")),
  };
  process.once("exit", () => rmSync(dir, { recursive: true, force: true }));
  return caCache;
}

// ---- Loopback HTTPS stand-in -------------------------------------------------

function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// A reply of a handler: { status, json } or { status, body, headers }.
function replyParts(reply) {
  const status = reply?.status ?? 200;
  const headers = { ...(reply?.headers ?? {}) };
  let body = reply?.body ?? "";
  if (reply && "json" in reply) {
    body = JSON.stringify(reply.json);
    headers["content-type"] ??= "application/json";
  }
  return { status, headers, body };
}

// Routes of one stand-in, keyed "METHOD /path"; each handler gets the recorded
// request and returns a reply (or a promise of one). Unknown routes answer 404.
class RouteTable {
  constructor(defaults = {}) {
    this.defaults = defaults;
    this.routes = new Map(Object.entries(defaults));
    this.requests = [];
  }

  // Back to the routes it was made with, and no requests seen.
  reset() {
    this.routes = new Map(Object.entries(this.defaults));
    this.requests.length = 0;
  }

  on(key, handler) {
    this.routes.set(key, typeof handler === "function" ? handler : () => handler);
  }

  async answer(request) {
    this.requests.push(request);
    const handler = this.routes.get(`${request.method} ${request.path}`);
    if (!handler) return { status: 404, json: { detail: "Not Found" } };
    return (await handler(request)) ?? { status: 204 };
  }

  // The requests recorded so far for "METHOD /path" (all when no key is given).
  seen(key) {
    if (!key) return this.requests;
    return this.requests.filter((r) => `${r.method} ${r.path}` === key);
  }
}

// An HTTPS server on 127.0.0.1 with a certificate of testCa(). Every request
// is recorded with via "server"; answer() is also used for the page's own
// requests to the same service (via "page").
export async function startHttpsMock(defaults = {}) {
  const table = new RouteTable(defaults);
  const { cert, key } = testCa();
  const server = https.createServer({ cert, key }, (req, res) => {
    const chunks = [];
    req.on("data", (chunk) => chunks.push(chunk));
    req.on("end", async () => {
      const url = new URL(req.url, "https://127.0.0.1");
      const body = Buffer.concat(chunks).toString("utf8");
      const request = {
        via: "server", method: req.method, path: url.pathname, query: url.searchParams,
        headers: req.headers, body, json: parseJson(body),
      };
      try {
        const { status, headers, body: out } = replyParts(await table.answer(request));
        res.writeHead(status, headers);
        res.end(out);
      } catch (error) {
        res.writeHead(500, { "content-type": "text/plain" });
        res.end(String(error));
      }
    });
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address();
  return Object.assign(table, {
    url: `https://127.0.0.1:${port}`,
    port,
    close: () => new Promise((done) => { server.closeAllConnections(); server.close(() => done()); }),
  });
}

// The content service as the tests know it: logins refuse unless a test says
// otherwise, registration and the task poll succeed with nothing to do.
export function serviceDefaults() {
  const refuse = { status: 401, json: { detail: "Неверный email или пароль" } };
  return {
    "POST /content/auth/login": () => refuse,
    "POST /api/content/auth/login": () => refuse,
    "POST /api/agent/register": () => ({ status: 200, json: { ok: true } }),
    "GET /api/agent/tasks": () => ({ status: 200, json: { tasks: [] } }),
    "POST /api/agent/task/complete": () => ({ status: 200, json: { ok: true } }),
  };
}

// ---- The agent ---------------------------------------------------------------

function agentBinary() {
  const candidates = [process.env.VESTRAL_AGENT_BINARY, join(REPO_ROOT, "build", "src", "vestral-agent")];
  const found = candidates.find((path) => path && existsSync(path));
  if (!found) throw new Error("vestral-agent is not built (scripts/build)");
  return found;
}

// Forgets every Secret Service entry of the program, so each agent starts
// from an empty vault. Refuses outside the private session of scripts/test,
// where it would wipe the user's real entries.
export function clearSecrets() {
  if (!process.env.VESTRAL_TEST_KEYRING_PASSWORD) {
    throw new Error("run the browser tests through scripts/test (private D-Bus session with a test keyring)");
  }
  // secret-tool exits 1 without a word when nothing matched.
  const run = spawnSync("secret-tool", ["clear", "service", "vestral"], { encoding: "utf8" });
  if (run.error || (run.status !== 0 && (run.status !== 1 || run.stderr.trim() !== ""))) {
    throw new Error(`secret-tool clear failed: ${run.error ?? run.stderr}`);
  }
}

function secretServiceCall(objectPath, method, ...args) {
  return execFileSync("gdbus", ["call", "--session", "--dest", "org.freedesktop.secrets",
    "--object-path", objectPath, "--method", method, ...args], { encoding: "utf8" });
}

function defaultCollection() {
  const answer = secretServiceCall("/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias", "default");
  const path = answer.match(/objectpath '([^']+)'/)?.[1];
  if (!path || path === "/") throw new Error(`no default collection: ${answer}`);
  return path;
}

function collectionLocked(path) {
  const answer = secretServiceCall(path, "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Collection", "Locked");
  return answer.includes("true");
}

// Locks the test session's keyring, as a screen lock does. The session has no
// prompter, so every unlock the agent asks for is refused.
export function lockKeyring() {
  if (!process.env.VESTRAL_TEST_KEYRING_PASSWORD) {
    throw new Error("run the browser tests through scripts/test (private D-Bus session with a test keyring)");
  }
  const path = defaultCollection();
  secretServiceCall("/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock", `['${path}']`);
  if (!collectionLocked(path)) throw new Error(`${path} did not lock`);
}

// Unlocks it again with the session's password. Without a prompter the only
// way is the way the session began: a keyring daemon that takes the password
// on its standard input, here replacing the running one (the agent connects
// to the new one by itself).
export async function unlockKeyring() {
  execFileSync("bash", ["-c",
    'printf %s "$VESTRAL_TEST_KEYRING_PASSWORD" | gnome-keyring-daemon --replace --unlock --components=secrets >/dev/null 2>&1'],
  { stdio: "ignore" });
  await waitFor(() => {
    try {
      return !collectionLocked(defaultCollection());
    } catch {
      return false;
    }
  }, "the keyring unlocked");
}

async function agentAnswers() {
  try {
    const res = await fetch(`${AGENT_URL}/health`);
    return res.ok;
  } catch {
    return false;
  }
}

// Starts vestral-agent from the repository root (so it serves src/frontend)
// with a fresh HOME. options.env adds or replaces variables; options.keepSecrets
// keeps the vault of an earlier agent.
export async function startAgent(serviceUrl, options = {}) {
  if (!options.keepSecrets) clearSecrets();
  if (await agentAnswers()) throw new Error("port 9980 is already served; run the tests inside unshare -n");
  const home = options.home ?? mkdtempSync(join(tmpdir(), "vestral-ui-home-"));
  const env = { ...process.env };
  delete env.LOCALAPPDATA;
  Object.assign(env, {
    HOME: home,
    VESTRAL_SERVICE_URL: serviceUrl,
    VESTRAL_IP_LOOKUP_URL: IP_LOOKUP_URL,
    VESTRAL_CA_FILE: testCa().caFile,
    VESTRAL_LAN_PROBE: "127.0.0.1:9",
    VESTRAL_PULL_FIRST_DELAY_MS: "3600000",
    VESTRAL_PULL_INTERVAL_MS: "3600000",
  });
  for (const name of PLATFORM_API_VARIABLES) env[name] = CLOSED_LOOPBACK;
  Object.assign(env, options.env ?? {});

  const child = spawn(agentBinary(), [], { cwd: REPO_ROOT, env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (chunk) => { output += chunk; });
  child.stderr.on("data", (chunk) => { output += chunk; });
  let exited = null;
  const exit = new Promise((done) => child.on("exit", (code, signal) => { exited = { code, signal }; done(); }));
  // A test process that dies without its after() hook must not leave the port taken.
  const killOnExit = () => child.kill("SIGKILL");
  process.on("exit", killOnExit);
  exit.then(() => process.off("exit", killOnExit));

  const end = Date.now() + AGENT_READY_TIMEOUT_MS;
  while (!(await agentAnswers())) {
    if (exited) throw new Error(`vestral-agent exited (${JSON.stringify(exited)}):\n${output}`);
    if (Date.now() > end) {
      child.kill("SIGKILL");
      throw new Error(`vestral-agent did not answer within ${AGENT_READY_TIMEOUT_MS} ms:\n${output}`);
    }
    await sleep(50);
  }

  const logFile = join(home, ".local", "share", "vestral", "logs.txt");
  return {
    home,
    output: () => output,
    // The action log written so far ("" before the first line).
    logText: () => (existsSync(logFile) ? readFileSync(logFile, "utf8") : ""),
    deviceConfig: () => {
      const file = join(home, ".local", "share", "vestral", "device.json");
      return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : null;
    },
    async stop({ removeHome = !options.home } = {}) {
      if (!exited) {
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), AGENT_STOP_TIMEOUT_MS);
        await exit;
        clearTimeout(timer);
      }
      if (removeHome) rmSync(home, { recursive: true, force: true });
    },
  };
}

// ---- The browser ---------------------------------------------------------------

export async function launchChromium() {
  return chromium.launch({
    executablePath: process.env.VESTRAL_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
  });
}

const CORS_HEADERS = {
  "access-control-allow-origin": "*",
  "access-control-allow-headers": "content-type, accept, authorization",
  "access-control-allow-methods": "GET, POST, OPTIONS",
};

// The page side of the shell's bridge: window.__SHELL__.core.invoke hands each
// call to the test's handler for that command (an async function of the
// arguments); a handler that throws makes the promise reject with the thrown
// text, as the shell rejects with an error text. Commands without a handler
// reject as the shell does for a command nobody handles.
const SHELL_INIT_SCRIPT = `
  window.__SHELL__ = {
    core: {
      invoke(command, args) {
        return window.__vestralTestInvoke(command, args ?? {}).then((answer) => {
          if (answer.ok) return answer.value;
          throw answer.error;
        });
      },
    },
    shell: {},
  };
`;

// Everything one test file needs: the service stand-in, the agent, Chromium.
// options.agentEnv goes to startAgent; options.service adds service routes.
export async function startUiEnvironment(options = {}) {
  const service = await startHttpsMock({ ...serviceDefaults(), ...(options.service ?? {}) });
  let agent = await startAgent(service.url, { env: options.agentEnv });
  SITE_BASE = service.url;
  const browser = await launchChromium();
  const ipLookup = new RouteTable({ "GET /": () => ({ status: 200, json: { ip: "198.51.100.7" } }) });
  const siteHost = new URL(service.url).host;
  const ipHost = new URL(IP_LOOKUP_URL).host;
  const contexts = [];
  const problems = [];

  async function routeOutside(route, request, page) {
    const url = new URL(request.url());
    if (url.protocol === "http:" && url.hostname === "127.0.0.1") return route.continue();
    let table = null;
    if (url.protocol === "https:" && url.host === siteHost) table = service;
    if (url.protocol === "https:" && url.host === ipHost) table = ipLookup;
    if (!table) {
      problems.push(`request outside 127.0.0.1: ${request.method()} ${request.url()}`);
      return route.abort("blockedbyclient");
    }
    if (request.method() === "OPTIONS") return route.fulfill({ status: 204, headers: CORS_HEADERS });
    const body = request.postData() ?? "";
    const reply = await table.answer({
      via: "page", method: request.method(), path: url.pathname, query: url.searchParams,
      headers: request.headers(), body, json: parseJson(body), page,
    });
    if (reply?.abort) return route.abort(reply.abort);
    const { status, headers, body: out } = replyParts(reply);
    return route.fulfill({ status, headers: { ...CORS_HEADERS, ...headers }, body: out });
  }

  return {
    service,
    ipLookup,
    get agent() { return agent; },
    browser,

    // Stops the agent and starts a new one against the same service; the
    // vault stays unless options.keepSecrets is false.
    async restartAgent(restartOptions = {}) {
      await agent.stop();
      agent = await startAgent(service.url, { keepSecrets: true, env: options.agentEnv, ...restartOptions });
      return agent;
    },

    // A page in a fresh browser context (empty local storage).
    // pageOptions.storage: local-storage entries set before the page's scripts run;
    // pageOptions.shell: { command: async (args) => value } makes it the shell window;
    // pageOptions.path: the path to open (default "/"); pageOptions.open: false opens nothing;
    // pageOptions.viewport, colorScheme, timezoneId go to the browser context.
    async openPage(pageOptions = {}) {
      const context = await browser.newContext({
        viewport: pageOptions.viewport ?? { width: 960, height: 720 },
        colorScheme: pageOptions.colorScheme ?? "dark",
        timezoneId: pageOptions.timezoneId,
        locale: "ru-RU",
        acceptDownloads: true,
      });
      contexts.push(context);
      const page = await context.newPage();
      page.errors = [];
      page.on("pageerror", (error) => {
        page.errors.push(error);
        if (!pageOptions.allowPageErrors) problems.push(`page error: ${error.stack ?? error}`);
      });
      await context.route("**/*", (route, request) => routeOutside(route, request, page));
      if (pageOptions.storage) {
        // Seeds the agent's origin once per tab, so a reload keeps what the page changed.
        await context.addInitScript(([origin, entries]) => {
          if (location.origin !== origin || sessionStorage.getItem("__vestral_test_seeded")) return;
          sessionStorage.setItem("__vestral_test_seeded", "1");
          for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
        }, [AGENT_URL, pageOptions.storage]);
      }
      if (pageOptions.shell) {
        page.shellCalls = [];
        await context.exposeBinding("__vestralTestInvoke", async (_source, command, args) => {
          page.shellCalls.push({ command, args });
          const handler = pageOptions.shell[command];
          if (!handler) return { ok: false, error: `command ${command} not found` };
          try {
            return { ok: true, value: (await handler(args)) ?? null };
          } catch (error) {
            return { ok: false, error: typeof error === "string" ? error : String(error?.message ?? error) };
          }
        });
        await context.addInitScript(SHELL_INIT_SCRIPT);
      }
      if (pageOptions.open !== false) {
        await page.goto(AGENT_URL + (pageOptions.path ?? "/"));
      }
      return page;
    },

    // Fails when a page sent a request outside 127.0.0.1 or threw; closes the
    // test's browser contexts. Call it in afterEach.
    async checkPages() {
      await Promise.all(contexts.splice(0).map((context) => context.close()));
      const found = problems.splice(0);
      if (found.length) throw new Error(found.join("\n"));
    },

    async close() {
      await Promise.all(contexts.splice(0).map((context) => context.close().catch(() => {})));
      await browser.close().catch(() => {});
      await agent.stop();
      await service.close();
    },
  };
}

// Local storage of a page as a plain object.
export async function storageOf(page) {
  return page.evaluate(() => Object.fromEntries(Object.entries(localStorage)));
}

// The page's log entries (newest first).
export async function pageLog(page) {
  return page.evaluate(() => JSON.parse(localStorage.getItem("local_logs") ?? "[]"));
}

// Makes the directory and returns a path for a screenshot outside the repository.
export function screenshotPath(name) {
  const dir = join(tmpdir(), "vestral-ui-shots");
  mkdirSync(dir, { recursive: true });
  return join(dir, `${name}.png`);
}
