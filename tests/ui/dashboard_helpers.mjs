// Helpers of the channel and publishing tests: the agent's key routes called
// straight from the test, and a page that starts on the dashboard.

import { AGENT_URL, startHttpsMock, startUiEnvironment, waitFor } from "./harness.mjs";

// Local storage of a user who consented and logged in before.
export const LOGGED_IN = {
  keys_storage_consent_v1: "1",
  auth_token: "ob:tenant-test",
  auth_email: "anna@example.com",
};

export async function saveKey(platform, apiKey, extra = null) {
  const res = await fetch(`${AGENT_URL}/key`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ platform, api_key: apiKey, extra }),
  });
  const answer = await res.json();
  if (answer.status !== "ok") throw new Error(`saving ${platform} failed: ${JSON.stringify(answer)}`);
}

export async function getKey(channel) {
  return (await fetch(`${AGENT_URL}/key/${channel}`)).json();
}

// Deletes every channel the agent lists, so each test starts with an empty vault.
export async function resetVault() {
  const { channels } = await (await fetch(`${AGENT_URL}/channels`)).json();
  for (const channel of channels) await fetch(`${AGENT_URL}/key/${channel}`, { method: "DELETE" });
}

// A stand-in for the platforms (routes as for startHttpsMock) and the UI
// environment with the Telegram API pointed at it.
export async function startDashboardEnvironment(platformRoutes = {}) {
  const platform = await startHttpsMock(platformRoutes);
  const env = await startUiEnvironment({ agentEnv: { VESTRAL_TELEGRAM_API: platform.url } });
  return {
    env,
    platform,
    async stop() {
      await env.close();
      await platform.close();
    },
  };
}

// Opens the dashboard; options go to env.openPage. The page's alerts are
// accepted and collected in page.alerts.
export async function openDashboard(env, options = {}) {
  const page = await env.openPage({ storage: LOGGED_IN, ...options, open: false });
  page.alerts = [];
  page.on("dialog", (dialog) => {
    page.alerts.push(dialog.message());
    dialog.accept().catch(() => {});
  });
  if (options.beforeLoad) await options.beforeLoad(page);
  if (options.open !== false) {
    await page.goto(AGENT_URL + "/");
    await page.waitForSelector("#mainScreen:not([hidden])");
  }
  return page;
}

// The chips as [platform id, name text, badge text] in their order.
export function chips(page) {
  return page.$$eval(".platform-chip", (list) =>
    list.map((chip) => [chip.dataset.platform, chip.querySelector(".chip-name").textContent,
      chip.querySelector(".badge").textContent]));
}

export function textOf(page, selector) {
  return page.$eval(selector, (element) => element.textContent);
}

// Waits until the element's text equals `expected` and returns it.
export async function waitForText(page, selector, expected, timeoutMs = 5000) {
  let last = null;
  try {
    await waitFor(async () => {
      last = await page.$eval(selector, (element) => element.textContent).catch(() => null);
      return last === expected;
    }, selector, timeoutMs);
  } catch {
    throw new Error(`${selector}: expected ${JSON.stringify(expected)}, saw ${JSON.stringify(last)}`);
  }
  return last;
}

// Waits for the page's alert number `index` (0 for its first) and returns its
// text. The caller names the number, since an alert may already have come
// by the time the click that caused it returns. A publication's alert follows
// the agent's round to the platform stand-in, which takes a while when the
// whole suite shares the machine.
export async function waitForAlert(page, index, timeoutMs = 15000) {
  if (!Number.isInteger(index)) throw new Error("waitForAlert: name the alert's number");
  await waitFor(() => page.alerts.length > index, "an alert", timeoutMs);
  return page.alerts[index];
}

// The bodies of the page's POST /publish requests, recorded from now on.
export function recordPublishBodies(page) {
  const bodies = [];
  page.on("request", (request) => {
    if (request.method() === "POST" && request.url() === `${AGENT_URL}/publish`) bodies.push(request.postDataJSON());
  });
  return bodies;
}
