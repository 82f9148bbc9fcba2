// All logic of the Vestral page. It runs in two places only: the desktop
// window (the shell's bridge object is present) and the page that the local
// agent serves at its own address.

import {
  SITE_BASE, IP_LOOKUP_URL, AUTH_LOGIN_URLS, AGENT_REGISTER_URL, APP_VERSION, PRIVACY_URL, LEGAL_URL,
} from "./config.js";
import SecurityService from "./security_service.js";
import { platformInstructions } from "./instructions.js";
// Modules of hosts this program does not have; loaded with the page, never called here.
import * as platformCredentials from "./platform_credentials.js";
import * as platformPublish from "./platform_publish.js";

void platformCredentials;
void platformPublish;

// The page's functions that other code reaches are exported from this module
// (the browser tests import it too); importing it again gives the same instance.

const AGENT_BASE = "http://127.0.0.1:9980";

const THEME_KEY = "vl_theme";
const CONSENT_KEY = "keys_storage_consent_v1";
const LOG_KEY = "local_logs";
const LOG_LIMIT = 500;
const IP_CACHE_KEY = "vl_client_ip_cache";
const THEME_PREFS = ["system", "light", "dark"];
const THEME_COLORS = { light: "#f3faf6", dark: "#0a1a1a" };
const THEME_LABELS = { system: "Тема: системная", light: "Тема: светлая", dark: "Тема: тёмная" };
const NEXT_THEME = { system: "light", light: "dark", dark: "system" };
const LIGHT_SCHEME_QUERY = "(prefers-color-scheme: light)";
// A revoked download address must outlive the click that started the download.
const DOWNLOAD_URL_LIFETIME_MS = 1000;
const LOGIN_LOG_BODY_LIMIT = 300;
const REGISTER_LOG_BODY_LIMIT = 200;
// Members of a service answer whose values are credentials, whatever their depth:
// token, *_token, secret, *_secret, password, api_key and their camel-case forms.
const CREDENTIAL_NAME = /(token|secret|password|api_?key)$/i;
// Service answers are not nested this deep; anything deeper is left out of the log.
const LOG_MASK_DEPTH_LIMIT = 64;

// ---- Small helpers ------------------------------------------------------------

const $ = (id) => document.getElementById(id);

function on(id, event, handler) {
  const element = $(id);
  if (element) element.addEventListener(event, handler);
}

function setText(id, text) {
  const element = $(id);
  if (element) element.textContent = text;
}

function setHidden(id, hidden) {
  const element = $(id);
  if (element) element.hidden = hidden;
}

// The usual text of an error in this engine: its name, ": " and its message.
function errorText(error) {
  return String(error);
}

// An error whose message is written for the user and is shown as it stands,
// without the engine's name in front.
class NoticeError extends Error {
  toString() {
    return this.message;
  }
}

const SIZE_UNITS = ["Б", "КБ", "МБ", "ГБ"];

// A byte count in binary units with one decimal in the Russian form: "66,7 МБ", "32 МБ".
function formatSize(bytes) {
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const rounded = Math.round(value * 10) / 10;
  const shown = Number.isInteger(rounded) ? String(rounded) : rounded.toFixed(1).replace(".", ",");
  return `${shown} ${SIZE_UNITS[unit]}`;
}

// A copy of a service answer in which the value of every credential member is
// "[REDACTED]", at every depth.
function maskCredentials(value, depth = 0) {
  if (value === null || typeof value !== "object") return value;
  if (depth >= LOG_MASK_DEPTH_LIMIT) return "[…]";
  if (Array.isArray(value)) return value.map((item) => maskCredentials(item, depth + 1));
  // fromEntries defines members, so a member named "__proto__" stays a member.
  return Object.fromEntries(Object.entries(value).map(([name, item]) =>
    [name, CREDENTIAL_NAME.test(name) ? "[REDACTED]" : maskCredentials(item, depth + 1)]));
}

// A service answer's text as it may go into the log: a JSON answer with its
// credentials masked, another text as it is; cut to `limit` characters.
function answerTextForLog(text, limit) {
  let shown = text;
  try {
    const parsed = JSON.parse(text);
    if (parsed !== null && typeof parsed === "object") shown = JSON.stringify(maskCredentials(parsed));
  } catch {
    // Not JSON: nothing to mask by name.
  }
  return shown.slice(0, limit);
}

function present(value) {
  return value !== undefined && value !== null && value !== "";
}

function isShellWindow() {
  const shell = window.__SHELL__;
  return Boolean(shell && shell.core && typeof shell.core.invoke === "function");
}

function shellInvoke(command, args) {
  return window.__SHELL__.core.invoke(command, args);
}

export function escapeHtml(value) {
  return String(value ?? "")
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;");
}

function secureGet(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function secureSet(key, value) {
  try {
    localStorage.setItem(key, value == null ? "" : String(value));
  } catch {
    // Storage may be full or switched off; the page goes on without it.
  }
}

function secureRemove(key) {
  try {
    localStorage.removeItem(key);
  } catch {
    // As for secureSet.
  }
}

function siteHostName() {
  try {
    return new URL(SITE_BASE).hostname;
  } catch {
    return SITE_BASE;
  }
}

// Addresses of the service's pages come from config.js, so a build for
// another service never shows a mixed set.
function fillSiteLinks() {
  document.querySelectorAll("[data-site-path]").forEach((link) => {
    link.setAttribute("href", SITE_BASE + link.dataset.sitePath);
  });
  document.querySelectorAll(".site-host").forEach((element) => {
    element.textContent = siteHostName();
  });
}

// ---- External links -------------------------------------------------------------

export function openExternalUrl(url) {
  const address = String(url ?? "").trim();
  if (!address) return;
  let opened = null;
  try {
    opened = window.open(address, "_blank");
  } catch {
    opened = null;
  }
  if (opened) {
    // The page's referrer policy already keeps the referrer back.
    try {
      opened.opener = null;
    } catch {
      // A window of another origin may refuse the write; it has no opener to use then.
    }
    return;
  }
  const link = document.createElement("a");
  link.href = address;
  link.target = "_blank";
  link.rel = "noopener noreferrer";
  document.body.appendChild(link);
  link.click();
  link.remove();
}

export function bindExternalLinks(root) {
  if (!root) return;
  root.querySelectorAll('a[data-external="1"]').forEach((link) => {
    if (link.dataset.externalBound === "1") return;
    link.dataset.externalBound = "1";
    link.addEventListener("click", (event) => {
      event.preventDefault();
      openExternalUrl(link.getAttribute("href"));
    });
  });
}

// ---- Theme -----------------------------------------------------------------------

function getThemePref() {
  try {
    const stored = localStorage.getItem(THEME_KEY);
    if (THEME_PREFS.includes(stored)) return stored;
  } catch {
    // Falls back to the system preference.
  }
  return "system";
}

function resolveTheme(pref) {
  if (pref === "light" || pref === "dark") return pref;
  try {
    return window.matchMedia(LIGHT_SCHEME_QUERY).matches ? "light" : "dark";
  } catch {
    return "dark";
  }
}

export function applyTheme(pref) {
  const chosen = THEME_PREFS.includes(pref) ? pref : getThemePref();
  const resolved = resolveTheme(chosen);
  const root = document.documentElement;
  root.setAttribute("data-theme", resolved);
  root.setAttribute("data-theme-pref", chosen);
  try {
    localStorage.setItem(THEME_KEY, chosen);
  } catch {
    // The theme still applies for this page.
  }
  const meta = $("metaThemeColor");
  if (meta) meta.setAttribute("content", THEME_COLORS[resolved]);
  setText("themeToggle", THEME_LABELS[chosen]);
  setText("themeToggleLogin", THEME_LABELS[chosen]);
}

function currentThemePref() {
  const pref = document.documentElement.getAttribute("data-theme-pref");
  return THEME_PREFS.includes(pref) ? pref : getThemePref();
}

function toggleTheme() {
  applyTheme(NEXT_THEME[currentThemePref()]);
}

function watchSystemTheme() {
  try {
    window.matchMedia(LIGHT_SCHEME_QUERY).addEventListener("change", () => {
      if (currentThemePref() === "system") applyTheme("system");
    });
  } catch {
    // Without the query the page keeps the theme it has.
  }
}

// ---- Screens and consent ---------------------------------------------------------------

export function hasKeysConsent() {
  const stored = secureGet(CONSENT_KEY);
  return stored === "1" || stored === "true";
}

export function showConsentScreen() {
  setHidden("consentScreen", false);
  setHidden("loginScreen", true);
  setHidden("mainScreen", true);
  setHidden("consentError", true);
  const box = $("consentCheckbox");
  if (box) box.checked = false;
  const button = $("consentContinueBtn");
  if (button) button.disabled = true;
}

export function hideConsentScreen() {
  setHidden("consentScreen", true);
}

export function showLoginScreen() {
  setHidden("loginScreen", false);
  setHidden("mainScreen", true);
  document.body.classList.add("is-login");
  document.body.classList.remove("is-logged-in");
  history.replaceState("login", "", "#login");
}

export function showMainScreen() {
  // Removed, not hidden: going back in the history can never reach the form again.
  const loginScreen = $("loginScreen");
  if (loginScreen) loginScreen.remove();
  setHidden("mainScreen", false);
  document.body.classList.add("is-logged-in");
  document.body.classList.remove("is-login");
  history.replaceState("main", "", "#app");
  window.scrollTo({ top: 0, left: 0, behavior: "instant" });
  const name = secureGet("auth_name") || displayNameFromEmail(secureGet("auth_email") ?? "");
  setText("greeting", `Привет, ${name}!`);
  setText("totalPosts", secureGet("total_posts") || "0");
  setText("lastPublish", secureGet("last_publish_ui") || "—");
  renderPlatforms();
  refreshAgentStatus();
}

function bindConsent() {
  const box = $("consentCheckbox");
  const button = $("consentContinueBtn");
  if (box) {
    box.addEventListener("change", () => {
      if (button) button.disabled = !box.checked;
      setHidden("consentError", true);
    });
  }
  if (button) button.addEventListener("click", continueAfterConsent);
  bindExternalLinks($("consentScreen"));
}

async function continueAfterConsent() {
  const box = $("consentCheckbox");
  if (!box || !box.checked) {
    setHidden("consentError", false);
    return;
  }
  secureSet(CONSENT_KEY, "1");
  hideConsentScreen();
  pushLog("info", "Согласие на локальное хранение ключей принято");
  const marker = await getAuthTokenSecure();
  if (marker) showMainScreen();
  else showLoginScreen();
}

// ---- Login ---------------------------------------------------------------------------------

async function getAuthTokenSecure() {
  try {
    const stored = secureGet("auth_token");
    if (!stored) return "";
    return (await SecurityService.decryptToken(stored)) || "";
  } catch {
    return "";
  }
}

async function setAuthTokenSecure(value) {
  secureSet("auth_token", await SecurityService.encryptToken(value ?? ""));
}

// A token key that cannot be used is replaced like a missing one. The marker
// sealed under the old key can never be opened again, so it is dropped and
// the user logs in once more.
function forgetMarkerOfUnusableKey(reason) {
  secureRemove("auth_token");
  pushLog("warn", `Ключ шифрования страницы не годится (${reason}): создан новый, вход нужно повторить`);
}

async function postJson(url, body) {
  const response = await fetch(url, {
    method: "POST",
    headers: { "Content-Type": "application/json", Accept: "application/json" },
    credentials: "omit",
    body: JSON.stringify(body),
  });
  const text = await response.text();
  let data = {};
  try {
    const parsed = JSON.parse(text);
    if (parsed !== null) data = parsed;
  } catch {
    // Not JSON: the answer counts as an empty object.
  }
  return { ok: response.ok, status: response.status, data };
}

function isLoginSuccess(answer) {
  if (!answer) return false;
  return answer.ok === true || present(answer.tenant_id) || present(answer.token) || present(answer.session_token);
}

function authErrorMessage(answer, status) {
  const candidates = [];
  const detail = answer ? answer.detail : undefined;
  if (typeof detail === "string" && detail.trim() !== "") {
    candidates.push(detail);
  } else if (Array.isArray(detail) && detail.length > 0) {
    const first = detail[0];
    if (typeof first === "string") candidates.push(first);
    else if (first && first.msg != null) candidates.push(String(first.msg));
  }
  if (answer && answer.message != null) candidates.push(String(answer.message));
  const text = candidates.length > 0 ? candidates[0] : "Неверный email или пароль";
  return status ? `${status}: ${text}` : text;
}

function displayNameFromEmail(email) {
  const text = String(email ?? "");
  const at = text.indexOf("@");
  const local = at === -1 ? text : text.slice(0, at);
  const name = local === "" ? "пользователь" : local;
  return name.charAt(0).toUpperCase() + name.slice(1);
}

// The login answer as it may go into the log: no credential of it ever does.
function loginAnswerForLog(answer) {
  return String(JSON.stringify(maskCredentials(answer))).slice(0, LOGIN_LOG_BODY_LIMIT);
}

const SHELL_STATUS_PREFIX = /^(\d{3}):\s*/;

async function loginViaShell(email, password) {
  if (!isShellWindow()) return undefined;
  pushLog("info", "Вход: Shell invoke ob_login");
  try {
    const answer = await shellInvoke("ob_login", { email, password });
    const data = answer == null ? {} : answer;
    const status = data._http_status != null ? Number(data._http_status) : 200;
    return { url: "shell://ob_login", ok: true, status, data };
  } catch (error) {
    const text = error && error.message ? error.message : String(error);
    pushLog("warn", "Shell ob_login error: " + text);
    const match = SHELL_STATUS_PREFIX.exec(text);
    if (match) {
      return { url: "shell://ob_login", ok: false, status: Number(match[1]), data: { detail: text.slice(match[0].length) } };
    }
    return { url: "shell://ob_login", ok: false, status: 0, data: { detail: text } };
  }
}

function showLoginError(text) {
  const line = $("loginError");
  if (!line) return;
  line.textContent = text;
  line.hidden = text === "";
}

async function login(event) {
  if (event && typeof event.preventDefault === "function") event.preventDefault();
  const email = ($("loginEmail")?.value ?? "").trim();
  const password = $("loginPassword")?.value ?? "";
  if (!email || !password) {
    showLoginError("Введите email и пароль");
    return;
  }
  showLoginError("");
  const submit = $("loginForm")?.querySelector('button[type="submit"]');
  if (submit) submit.disabled = true;
  try {
    await runLogin(email, password);
  } catch (error) {
    showLoginError(`Нет связи с сервером. Проверьте интернет. (${errorText(error)})`);
    pushLog("error", "Сеть при входе: " + errorText(error));
  } finally {
    if (submit) submit.disabled = false;
  }
}

async function runLogin(email, password) {
  pushLog("info", `Вход старт: email=${email} protocol=${location.protocol} host=${location.host} ` +
    `shell=${isShellWindow()} capacitor=false`);
  const attempts = [];
  const bridge = await loginViaShell(email, password);
  if (bridge) attempts.push(bridge);

  if (!(bridge && bridge.ok && isLoginSuccess(bridge.data))) {
    let lastError = null;
    for (const url of [AGENT_BASE + "/auth/login", ...AUTH_LOGIN_URLS]) {
      pushLog("info", `Вход: запрос ${url} body={email,password}`);
      let attempt;
      try {
        attempt = { url, ...(await postJson(url, { email, password })) };
      } catch (error) {
        lastError = error;
        pushLog("warn", `Сеть при входе (${url}): ${errorText(error)}`);
        continue;
      }
      pushLog("info", `Вход: ответ ${url} status=${attempt.status} body=${loginAnswerForLog(attempt.data)}`);
      attempts.push(attempt);
      if (attempt.ok && isLoginSuccess(attempt.data)) break;
      // Any answer below 500 settles it; only a server failure moves on.
      if (attempt.status >= 1 && attempt.status <= 499) break;
    }
    if (attempts.length === 0 && lastError) {
      showLoginError(`Нет связи с сервером авторизации. Проверьте интернет. (${errorText(lastError)})`);
      return;
    }
  }

  const success = attempts.find((attempt) => attempt.ok && isLoginSuccess(attempt.data));
  if (success) {
    await completeLogin(success, email);
    return;
  }
  const last = attempts[attempts.length - 1];
  if (last && last.status) {
    const message = authErrorMessage(last.data, last.status);
    showLoginError(message);
    pushLog("error", "Ошибка входа: " + message, last.data);
  } else {
    showLoginError("Не удалось войти. Проверьте email и пароль.");
  }
}

async function completeLogin(attempt, typedEmail) {
  const data = attempt.data ?? {};
  const token = present(data.token) ? String(data.token) : present(data.session_token) ? String(data.session_token) : null;
  await setAuthTokenSecure("ob:" + (present(data.tenant_id) ? data.tenant_id : Date.now()));
  const email = present(data.email) ? String(data.email) : typedEmail;
  secureSet("auth_email", email);
  secureSet("auth_name", displayNameFromEmail(email));
  if (present(data.tenant_id)) secureSet("ob_tenant_id", data.tenant_id);
  const clientId = present(data.client_id) ? data.client_id : data.customer_id;
  if (present(clientId)) secureSet("ob_client_id", clientId);
  pushLog("info", `Вход OK via ${attempt.url || "?"} token=${token ? "yes" : "no"}`);
  showMainScreen();
  registerDeviceOnServer(token).catch((error) => {
    pushLog("warn", "Регистрация устройства после входа: " + errorText(error));
  });
}

function makeDeviceId() {
  const random = crypto.getRandomValues(new Uint8Array(3));
  const hex = Array.from(random, (byte) => byte.toString(16).padStart(2, "0")).join("");
  return "dev_" + Date.now().toString(16) + hex;
}

function clientPlatform() {
  const agent = navigator.userAgent;
  if (/android/i.test(agent)) return "android";
  if (/iphone|ipad|ipod/i.test(agent)) return "ios";
  if (/windows/i.test(agent)) return "windows";
  if (/mac os x|macintosh/i.test(agent)) return "macos";
  if (/linux/i.test(agent)) return "linux";
  return isShellWindow() ? "linux" : "unknown";
}

async function registerDeviceOnServer(token) {
  if (!token) return;
  try {
    await postJson(AGENT_BASE + "/session", { token });
    pushLog("info", "Device register via local agent requested");
    return;
  } catch (error) {
    pushLog("warn", "Local agent session: " + errorText(error));
  }
  try {
    let deviceId = secureGet("device_id");
    if (!deviceId || deviceId.length < 8) {
      deviceId = makeDeviceId();
      secureSet("device_id", deviceId);
    }
    const platform = clientPlatform();
    pushLog("info", `Device register platform=${platform} version=${APP_VERSION}`);
    if (isShellWindow()) {
      await postJson(AGENT_BASE + "/session", { token });
      pushLog("info", "Device register via local agent (shell http)");
      return;
    }
    const response = await fetch(AGENT_REGISTER_URL, {
      method: "POST",
      headers: { "Content-Type": "application/json", Accept: "application/json", Authorization: "Bearer " + token },
      credentials: "omit",
      body: JSON.stringify({ device_id: deviceId, platform, app_version: APP_VERSION }),
    });
    const text = await response.text();
    pushLog("info", `Device register OB status=${response.status} ${answerTextForLog(text, REGISTER_LOG_BODY_LIMIT)}`);
  } catch (error) {
    pushLog("warn", "Device register OB: " + errorText(error));
  }
}

function logout() {
  for (const key of ["auth_token", "auth_email", "auth_name", "ob_tenant_id"]) secureRemove(key);
  history.replaceState("login", "", "#login");
  location.reload();
}

// ---- The page's log -------------------------------------------------------------------------

// Token forms masked before an entry is stored or mirrored.
const LOG_MASKS = [
  /bot\d+:[A-Za-z0-9_-]{10,}/gi,
  /vk1\.\S*/gi,
  /Bearer\s+\S+/gi,
  /vl1:[A-Za-z0-9+/=]+/gi,
];

function maskLogMessage(message) {
  return LOG_MASKS.reduce((text, mask) => text.replace(mask, "[REDACTED]"), String(message ?? ""));
}

function readLogs() {
  try {
    const entries = JSON.parse(localStorage.getItem(LOG_KEY));
    return Array.isArray(entries) ? entries : [];
  } catch {
    return [];
  }
}

function mirrorLogEntry(message, level) {
  try {
    if (isShellWindow()) {
      Promise.resolve(shellInvoke("client_log", { message, level })).catch(() => {});
      return;
    }
    fetch(AGENT_BASE + "/client-log", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ message, level }),
    }).catch(() => {});
  } catch {
    // Mirroring is best effort and never reported.
  }
}

export function pushLog(level, message, extra) {
  const entry = {
    t: new Date().toISOString(),
    level,
    message: maskLogMessage(message),
    // Extra data is often a service's or the agent's answer as it came.
    extra: extra === undefined ? null : maskCredentials(extra),
  };
  const entries = readLogs();
  entries.unshift(entry);
  secureSet(LOG_KEY, JSON.stringify(entries.slice(0, LOG_LIMIT)));
  renderLogs();
  mirrorLogEntry(entry.message, level);
}

const LOG_EXTRA_FIELDS = ["platform", "status", "ip", "publish_id", "title"];

function logLine(entry) {
  let line = `[${entry.t}] ${entry.level}: ${entry.message}`;
  const extra = entry.extra;
  if (extra !== null && extra !== undefined) {
    const parts = LOG_EXTRA_FIELDS
      .filter((name) => extra[name] !== undefined && extra[name] !== null && extra[name] !== "")
      .map((name) => `${name}=${extra[name]}`);
    line += " | " + parts.join(", ");
  }
  return line;
}

export function renderLogs() {
  const box = $("logsBox");
  if (!box) return;
  const entries = readLogs();
  box.textContent = entries.length === 0 ? "Логов пока нет." : entries.map(logLine).join("\n");
}

function toggleLogs() {
  const card = $("logsCard");
  if (card) card.hidden = !card.hidden;
  renderLogs();
}

function clearLogs() {
  secureRemove(LOG_KEY);
  renderLogs();
}

export function exportLogs() {
  const entries = readLogs();
  const content = entries.length === 0 ? "[]" : entries.map((entry) => JSON.stringify(entry)).join("\n");
  const blob = new Blob([content], { type: "application/json;charset=utf-8" });
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = `vestral-logs-${new Date().toISOString().slice(0, 10)}.jsonl`;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), DOWNLOAD_URL_LIFETIME_MS);
  pushLog("info", `Экспорт лога: ${entries.length} записей`);
}

export async function getCachedClientIp() {
  const cached = secureGet(IP_CACHE_KEY);
  if (cached && cached !== "unknown") return cached;
  let address = "unknown";
  try {
    const response = await fetch(IP_LOOKUP_URL + "?format=json", { credentials: "omit" });
    const answer = await response.json();
    if (answer && present(answer.ip)) address = String(answer.ip);
  } catch {
    // No address: "unknown", asked again next time.
  }
  secureSet(IP_CACHE_KEY, address);
  return address;
}

// ---- Settings ------------------------------------------------------------------------------------

function openSettings() {
  const card = $("settingsCard");
  if (!card) return;
  card.hidden = false;
  showSecuritySection();
  card.scrollIntoView({ behavior: "smooth", block: "start" });
}

function showSecuritySection() {
  const content = $("settingsContent");
  if (!content) return;
  content.innerHTML = `
    <h3>🔐 Безопасность</h3>
    <div class="security-block">
      <p>✅ Ключи от соцсетей шифруются (AES-256-GCM) и хранятся только на вашем устройстве.</p>
      <p>✅ На Android/iOS — Capacitor Preferences (+ резерв localStorage). На desktop — локальный агент.</p>
      <p>✅ Ключи <b>не отправляются</b> на ${escapeHtml(siteHostName())}.</p>
      <p>✅ Локальный журнал действий можно экспортировать в разделе «Логи».</p>
      <p class="security-links">
        <a href="${escapeHtml(PRIVACY_URL)}" data-external="1">Политика конфиденциальности</a>
        <a href="${escapeHtml(LEGAL_URL)}" data-external="1">Юридические документы</a>
      </p>
    </div>`;
  bindExternalLinks(content);
}

function openPlatformsFromSettings() {
  setHidden("settingsCard", true);
  selectPlatform("telegram", 1);
}

function openGuideFromSettings() {
  setHidden("settingsCard", true);
  const guide = $("setupGuide");
  if (!guide) return;
  guide.open = true;
  guide.scrollIntoView({ behavior: "smooth", block: "start" });
}

// ---- Start ---------------------------------------------------------------------------------------

window.login = login;
window.logout = logout;
window.showSecuritySection = showSecuritySection;

async function start() {
  SecurityService.onUnusableKey(forgetMarkerOfUnusableKey);
  applyTheme(getThemePref());
  watchSystemTheme();
  fillSiteLinks();

  on("themeToggle", "click", toggleTheme);
  on("themeToggleLogin", "click", toggleTheme);
  on("loginForm", "submit", login);
  on("logoutBtn", "click", logout);
  on("btnLogs", "click", toggleLogs);
  on("btnClearLogs", "click", clearLogs);
  on("btnExportLogs", "click", exportLogs);
  on("btnSettings", "click", openSettings);
  on("btnSettingsSecurity", "click", showSecuritySection);
  on("btnSettingsPlatforms", "click", openPlatformsFromSettings);
  on("btnSettingsGuide", "click", openGuideFromSettings);
  bindPublishingControls();

  bindConsent();
  bindExternalLinks(document.querySelector(".app-footer"));

  const marker = await getAuthTokenSecure();
  if (!hasKeysConsent()) showConsentScreen();
  else if (marker) showMainScreen();
  else showLoginScreen();
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
else start();

// Channel set-up and publishing.

const platformsMeta = [
  { id: "telegram", name: "Telegram", icon: "✈️" },
  { id: "vk", name: "ВКонтакте", icon: "📘" },
  { id: "zen", name: "Дзен", icon: "📰" },
  { id: "youtube", name: "YouTube", icon: "▶️" },
  { id: "threads", name: "Threads", icon: "🧵" },
  { id: "website", name: "Сайт", icon: "🌐" },
  { id: "max", name: "Мах", icon: "🇷🇺" },
];
const MULTI_CHANNEL_PLATFORMS = ["telegram", "vk", "youtube"];
// A channel's entry in a publish answer counts as published with one of these.
const SENT_STATUSES = ["sent", "ok", "success"];
const REMINDER_LEAD_MS = 5 * 60 * 1000;
// The agent refuses request bodies over 32 MiB, so no post or upload may be larger.
const AGENT_BODY_LIMIT = 32 * 1024 * 1024;
// How much of the agent's plain-text refusal is shown.
const AGENT_REASON_LIMIT = 200;
// The agent's JSON reader refuses posts nested deeper than this.
const UPLOAD_DEPTH_LIMIT = 128;
// The preview shows this many characters of an upload; drawing more stalls the page.
const PREVIEW_CHAR_LIMIT = 20000;
// Longer data: URLs are shown as their start and size.
const PREVIEW_DATA_URL_MIN = 100;
const PREVIEW_DATA_URL_HEAD = 48;
// setTimeout fires at once for delays above 2^31-1 ms (about 24.8 days), so
// longer waits are armed in steps of at most that.
const MAX_TIMER_DELAY_MS = 2 ** 31 - 1;

let activePlatformId = null;
let activeChannelIndex = 1;
let platformStatusMap = {};
let configuredChannels = [];
// The agent's text for a secret store it cannot read, while GET /status reports one.
let agentStoreError = "";
let pendingPublish = null;
const selectedManualChannels = new Map();

async function agentJson(path, init) {
  const res = await fetch(AGENT_BASE + path, init);
  return res.json();
}

function jsonPost(body) {
  return { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) };
}

function storeErrorText() {
  return "Хранилище ключей недоступно: " + agentStoreError;
}

// ---- Platform chips and the agent's status ----

function badgeFor(platformId) {
  const entry = platformStatusMap[platformId];
  if (!entry) return { cls: "warn", text: "⚠️" };
  if (entry.configured === true) return { cls: "ok", text: "✅" };
  if (entry.status === "error") return { cls: "err", text: "🔒", title: storeErrorText() };
  return { cls: "err", text: "❌" };
}

function renderPlatforms() {
  const list = $("platforms");
  if (!list) return;
  list.replaceChildren();
  for (const platform of platformsMeta) {
    const badge = badgeFor(platform.id);
    const chip = document.createElement("button");
    chip.type = "button";
    chip.className = "platform-chip" + (platform.id === activePlatformId ? " is-active" : "");
    chip.dataset.platform = platform.id;
    const title = badge.title ? ` title="${escapeHtml(badge.title)}" aria-label="${escapeHtml(badge.title)}"` : "";
    chip.innerHTML =
      `<span class="chip-name">${escapeHtml(platform.icon)} ${escapeHtml(platform.name)}</span>` +
      `<span class="badge ${badge.cls}"${title}>${escapeHtml(badge.text)}</span>`;
    chip.addEventListener("click", () => selectPlatform(platform.id, 1));
    list.appendChild(chip);
  }
  if (platformsMeta.some((platform) => badgeFor(platform.id).title)) {
    const note = document.createElement("div");
    note.className = "platforms-store-error";
    note.textContent = "🔒 " + storeErrorText();
    list.appendChild(note);
  }
}

function lastPublishLine(last) {
  const seconds = Number(last.at);
  const when = last.at && Number.isFinite(seconds) ? new Date(seconds * 1000).toLocaleString("ru-RU") : "";
  const platforms = Array.isArray(last.platforms) ? last.platforms.join(", ") : "";
  return [when, platforms, last.title ?? ""].filter((part) => part !== "").join(" · ");
}

function applyAgentStatus(answer) {
  platformStatusMap = {};
  for (const entry of Array.isArray(answer.platforms) ? answer.platforms : []) {
    if (entry && typeof entry.id === "string") platformStatusMap[entry.id] = entry;
  }
  configuredChannels = (Array.isArray(answer.channels) ? answer.channels : [])
    .map((channel) => (typeof channel === "string" ? channel : channel?.id))
    .filter((key) => typeof key === "string" && key !== "");
  renderPlatforms();
  renderManualChannels();
  if (answer.last_publish) {
    const line = lastPublishLine(answer.last_publish);
    setText("lastPublish", line || "—");
    secureSet("last_publish_ui", line);
  }
}

async function refreshAgentStatus() {
  let answer;
  try {
    answer = await agentJson("/status");
  } catch {
    setText("agentStatus", "❌ Недоступен");
    await refreshPlatformsKeyByKey();
    return;
  }
  if (answer?.status === "ok") {
    agentStoreError = "";
    setText("agentStatus", "✅ Активен");
    applyAgentStatus(answer);
  } else if (answer?.status === "error" && typeof answer.message === "string") {
    // The agent runs but cannot read its secret store: say so, with its reason,
    // rather than showing every channel as missing.
    agentStoreError = answer.message;
    setText("agentStatus", "⚠️ " + storeErrorText());
    applyAgentStatus(answer);
  } else {
    setText("agentStatus", "⚠️ Ответ странный");
  }
}

async function refreshPlatformsKeyByKey() {
  const map = {};
  for (const platform of platformsMeta) {
    let configured = false;
    try {
      const answer = await agentJson("/key/" + encodeURIComponent(platform.id));
      configured = typeof answer?.api_key === "string" && answer.api_key !== "";
    } catch {
      configured = false;
    }
    map[platform.id] = { id: platform.id, configured };
  }
  platformStatusMap = map;
  renderPlatforms();
}

// ---- The channel panel ----

function renderInstructions(platformId, channelIndex) {
  const info = platformInstructions[platformId];
  if (!info) return "";
  const n = channelIndex || activeChannelIndex || 1;
  const steps = info.steps.map((step) => `<div class="instr-step">${escapeHtml(step)}</div>`).join("");
  const fields = info.fields
    .map((field) => {
      const type = field.secret ? "password" : "text";
      const autocomplete = field.secret ? "new-password" : "off";
      return (
        `<label class="instr-field">${escapeHtml(field.label)}` +
        `<input type="${type}" id="key_${escapeHtml(field.key)}" placeholder="${escapeHtml(field.placeholder)}"` +
        ` autocomplete="${autocomplete}" spellcheck="false"></label>`
      );
    })
    .join("");
  const addChannel = MULTI_CHANNEL_PLATFORMS.includes(platformId)
    ? '<button type="button" data-action="add-channel">➕ Добавить ещё канал</button>'
    : "";
  return (
    `<div class="instructions-panel" data-platform="${escapeHtml(platformId)}" data-channel="${n}">` +
    `<h3>📖 ${escapeHtml(info.icon)} ${escapeHtml(info.title)} · канал #${n}</h3>` +
    `<div class="instr-steps">${steps}</div>` +
    fields +
    `<div class="instr-hint">🔍 ${escapeHtml(info.test_command)}</div>` +
    '<div class="instr-actions">' +
    '<button type="button" data-action="save">💾 Сохранить ключи</button>' +
    '<button type="button" data-action="test">✅ Проверить</button>' +
    addChannel +
    "</div>" +
    '<div class="instr-msg" id="instr-msg"></div>' +
    "</div>"
  );
}

function setInstrMsg(text, isError = false) {
  const line = $("instr-msg");
  if (!line) return;
  line.textContent = text;
  // The colours are the theme's (styles.css), readable on either palette.
  line.classList.toggle("is-error", isError);
  line.classList.toggle("is-ok", !isError);
}

// The status line of a panel that may have been replaced while a request ran.
function panelMessenger(panel) {
  return (text, isError) => {
    if (panel.isConnected) setInstrMsg(text, isError);
  };
}

function selectPlatform(platformId, channelIndex) {
  activePlatformId = platformId;
  activeChannelIndex = Number.isInteger(channelIndex) && channelIndex > 0 ? channelIndex : 1;
  renderPlatforms();
  const container = $("instructionsContainer");
  if (!container) return;
  container.innerHTML = renderInstructions(platformId, activeChannelIndex);
  const panel = container.querySelector(".instructions-panel");
  if (!panel) return;
  panel.querySelector('[data-action="save"]').addEventListener("click", () => saveKeys(platformId));
  panel.querySelector('[data-action="test"]').addEventListener("click", () => testPlatform(platformId));
  panel.querySelector('[data-action="add-channel"]')?.addEventListener("click", () => openNextChannel(panel, platformId));
  prefillKeys(panel, platformId + "_" + activeChannelIndex);
  panel.scrollIntoView({ behavior: "smooth", block: "start" });
}

async function openNextChannel(panel, platformId) {
  const fallback = activeChannelIndex + 1;
  let next = fallback;
  try {
    const answer = await agentJson("/channels/next/" + encodeURIComponent(platformId));
    if (Number.isInteger(answer?.next_index) && answer.next_index > 0) next = answer.next_index;
  } catch {
    next = fallback;
  }
  // The user may have opened another panel while the agent answered.
  if (panel.isConnected) selectPlatform(platformId, next);
}

async function prefillKeys(panel, channelKey) {
  try {
    const answer = await agentJson("/key/" + encodeURIComponent(channelKey));
    if (!panel.isConnected || typeof answer?.api_key !== "string" || answer.api_key === "") return;
    panel.querySelector("#key_api_key").value = answer.api_key;
    const extra = panel.querySelector("#key_extra");
    if (extra) extra.value = typeof answer.extra === "string" ? answer.extra : "";
    setInstrMsg("Ключи загружены с устройства");
  } catch {
    // No saved keys to show: the fields stay empty.
  }
}

async function saveKeys(platformId) {
  if (!hasKeysConsent()) {
    setInstrMsg("Сначала подтвердите согласие на локальное хранение ключей", true);
    showConsentScreen();
    return;
  }
  const values = {};
  for (const field of platformInstructions[platformId]?.fields ?? []) {
    values[field.key] = ($("key_" + field.key)?.value ?? "").trim();
  }
  if (!values.api_key) {
    setInstrMsg("Заполните API-ключ / токен", true);
    return;
  }
  const channelKey = platformId + "_" + activeChannelIndex;
  const say = panelMessenger(document.querySelector("#instructionsContainer .instructions-panel"));
  say("Сохраняю…");
  let answer;
  try {
    answer = await agentJson("/key", jsonPost({ platform: channelKey, api_key: values.api_key, extra: values.extra || null }));
  } catch (err) {
    say(errorText(err), true);
    pushLog("error", "Сеть при сохранении ключа: " + errorText(err));
    return;
  }
  if (answer?.status === "ok") {
    say(answer.message || "Ключи сохранены (" + channelKey + ")");
    platformStatusMap[platformId] = { ...platformStatusMap[platformId], id: platformId, configured: true, status: "ok" };
    if (!configuredChannels.includes(channelKey)) configuredChannels.push(channelKey);
    renderPlatforms();
    pushLog("info", "Ключи сохранены локально (agent): " + channelKey);
  } else {
    say(answer?.message || "Ошибка", true);
    pushLog("error", "Сохранение ключа: " + (answer?.message ?? ""), answer);
  }
}

function isSentEntry(entry) {
  return SENT_STATUSES.includes(entry?.status);
}

async function testPlatform(platformId) {
  const channelKey = platformId + "_" + activeChannelIndex;
  const say = panelMessenger(document.querySelector("#instructionsContainer .instructions-panel"));
  say("Отправляю тест…");
  let answer;
  try {
    answer = await postPublishToAgent({
      publish_id: "test_" + Date.now(),
      title: "Тестовое сообщение",
      text: "Тест подключения к " + channelKey,
      platforms: [channelKey],
    });
  } catch (err) {
    say(errorText(err), true);
    pushLog("error", "Тест сети: " + errorText(err));
    return;
  }
  const entry = answer?.platforms?.[channelKey] ?? answer?.platforms?.[platformId] ?? {};
  if (isSentEntry(entry)) {
    say("✅ Подключение работает");
    bumpPublishStats(channelKey, "Тест");
  } else {
    say("❌ " + (entry.error || "ошибка"), true);
    pushLog("error", "Тест " + channelKey + ": " + (entry.error ?? ""), entry);
  }
}

// ---- Publishing ----

function bodyLimitText() {
  return `агент принимает не больше ${formatSize(AGENT_BODY_LIMIT)}`;
}

function postTooLargeText(bytes) {
  return `Пост слишком большой (${formatSize(bytes)}): ${bodyLimitText()}`;
}

function utf8Size(text) {
  return new Blob([text]).size;
}

// The post as the body of POST /publish; a body the agent would refuse is
// refused here, before anything is sent.
function encodePublishBody(post) {
  const body = JSON.stringify(post);
  const size = utf8Size(body);
  if (size > AGENT_BODY_LIMIT) throw new NoticeError(postTooLargeText(size));
  return body;
}

async function postPublishToAgent(post) {
  const res = await fetch(AGENT_BASE + "/publish", {
    method: "POST", headers: { "Content-Type": "application/json" }, body: encodePublishBody(post),
  });
  const text = await res.text();
  if (res.status === 413) {
    throw new NoticeError("Пост слишком большой для агента: " + text.trim().slice(0, AGENT_REASON_LIMIT));
  }
  try {
    return JSON.parse(text);
  } catch {
    throw new Error("Expected JSON from local agent, got: " + text.slice(0, 120));
  }
}

// The channels of a publish answer that were not published, with the platform's reason.
function failedChannels(answer) {
  const results = answer?.platforms;
  if (!results || typeof results !== "object") return [];
  return Object.entries(results)
    .filter(([, entry]) => !isSentEntry(entry))
    .map(([channel, entry]) => [channel, entry?.error || "ошибка"]);
}

// One publication's outcome for the user: an error when the agent says so for
// the whole post or for any one of its channels.
function publishHadErrors(answer) {
  return answer?.status === "error" || failedChannels(answer).length > 0;
}

function firstPlatform(platforms) {
  if (Array.isArray(platforms)) return platforms.length ? String(platforms[0]) : "?";
  return platforms ? String(platforms) : "?";
}

function bumpPublishStats(channel, title) {
  const total = (Number.parseInt(secureGet("total_posts") ?? "0", 10) || 0) + 1;
  secureSet("total_posts", String(total));
  setText("totalPosts", String(total));
  const line = new Date().toLocaleString("ru-RU") + " · " + channel + " · " + (title || "");
  secureSet("last_publish_ui", line);
  setText("lastPublish", line);
}

async function logPublishAction(publishId, title, platforms, outcome, answer) {
  const ip = await getCachedClientIp();
  const joined = Array.isArray(platforms) ? platforms.join(",") : String(platforms ?? "");
  pushLog(outcome === "error" ? "error" : "info", "Публикация " + (publishId || "?") + " → " + joined, {
    publish_id: publishId ?? null,
    title: String(title ?? "").slice(0, 80),
    platform: joined,
    status: outcome || "ok",
    ip,
    result_status: answer?.status ?? null,
  });
  // The record above says only that something failed; each failed channel's
  // own reason goes into the log as well.
  for (const [channel, error] of failedChannels(answer)) {
    pushLog("error", "Ошибка в " + channel + ": " + error, { publish_id: publishId ?? null, platform: channel });
  }
}

// Records a publication without holding up what the user sees: the IP lookup
// behind the record may take a while.
function recordPublication(...args) {
  logPublishAction(...args).catch(() => {});
}

// ---- Upload ----

// Only the newest upload shows its outcome.
let uploadSerial = 0;
let uploadInFlight = false;

function isZipFile(file) {
  return /\.zip$/i.test(file.name ?? "") || (file.type ?? "").includes("zip");
}

function setUploadStatus(text) {
  setText("uploadMsg", text);
  setHidden("uploadMsg", text === "");
}

function checkUploadSize(file) {
  if (file.size > AGENT_BODY_LIMIT) {
    throw new NoticeError(`Файл слишком большой (${formatSize(file.size)}): ${bodyLimitText()}`);
  }
}

function zipEntryTooLarge(entry, sizeText) {
  return new NoticeError(`Файл ${entry.name} в архиве слишком большой (${sizeText}): ${bodyLimitText()}`);
}

// An archive entry's text, read chunk by chunk: reading stops as soon as it
// passes the limit, whatever the archive's directory says about its size.
function readZipEntryText(entry) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    const stream = entry.internalStream("uint8array");
    stream.on("data", (chunk) => {
      size += chunk.length;
      if (size > AGENT_BODY_LIMIT) {
        stream.pause();
        reject(zipEntryTooLarge(entry, "больше " + formatSize(AGENT_BODY_LIMIT)));
        return;
      }
      chunks.push(chunk);
    });
    stream.on("error", reject);
    stream.on("end", () => resolve(new TextDecoder().decode(joinChunks(chunks, size))));
    stream.resume();
  });
}

function joinChunks(chunks, size) {
  const joined = new Uint8Array(size);
  let offset = 0;
  for (const chunk of chunks) {
    joined.set(chunk, offset);
    offset += chunk.length;
  }
  return joined;
}

async function readZipJson(file) {
  if (typeof window.JSZip === "undefined") throw new Error("JSZip не загрузился");
  const archive = await window.JSZip.loadAsync(file);
  const entry = Object.values(archive.files).find((item) => !item.dir && /\.json$/i.test(item.name));
  if (!entry) throw new Error("В ZIP нет JSON");
  // The size the archive's directory gives, known before anything is inflated.
  const declared = entry._data?.uncompressedSize;
  if (Number.isFinite(declared) && declared > AGENT_BODY_LIMIT) throw zipEntryTooLarge(entry, formatSize(declared));
  return readZipEntryText(entry);
}

function nestingTooDeepError() {
  return new NoticeError(`Файл вложен слишком глубоко: больше ${UPLOAD_DEPTH_LIMIT} уровней`);
}

// Whether arrays and objects in the value nest deeper than `limit`; walks
// without recursion, so any depth is measured.
function nestsDeeperThan(value, limit) {
  const pending = [[value, 0]];
  while (pending.length > 0) {
    const [item, depth] = pending.pop();
    if (item === null || typeof item !== "object") continue;
    if (depth + 1 > limit) return true;
    for (const child of Object.values(item)) {
      if (child !== null && typeof child === "object") pending.push([child, depth + 1]);
    }
  }
  return false;
}

// The same for JSON text that the engine's parser could not take in: its
// brackets outside strings.
function jsonTextNestsDeeperThan(text, limit) {
  let depth = 0;
  let inString = false;
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (inString) {
      if (c === "\\") i += 1;
      else if (c === '"') inString = false;
    } else if (c === '"') {
      inString = true;
    } else if (c === "[" || c === "{") {
      depth += 1;
      if (depth > limit) return true;
    } else if (c === "]" || c === "}") {
      depth -= 1;
    }
  }
  return false;
}

function parseUpload(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch (error) {
    // An engine whose parser recurses runs out of stack on deep nesting.
    if (error instanceof RangeError && jsonTextNestsDeeperThan(text, UPLOAD_DEPTH_LIMIT)) throw nestingTooDeepError();
    throw error;
  }
  if (nestsDeeperThan(value, UPLOAD_DEPTH_LIMIT)) throw nestingTooDeepError();
  return value;
}

async function handleFileUpload(file) {
  if (!file) return;
  const serial = ++uploadSerial;
  setUploadStatus("Читаю файл…");
  let value;
  try {
    checkUploadSize(file);
    value = parseUpload(isZipFile(file) ? await readZipJson(file) : await file.text());
  } catch (err) {
    if (serial !== uploadSerial) return;
    setUploadStatus("");
    pushLog("error", "Загрузка файла: " + errorText(err));
    alert("Не удалось прочитать файл: " + errorText(err));
    return;
  }
  if (serial !== uploadSerial) return;
  setUploadStatus("");
  showPreview(value);
}

function previewDataUrl(url) {
  const comma = url.indexOf(",");
  const head = url.slice(0, comma === -1 ? PREVIEW_DATA_URL_HEAD : Math.min(comma + 1, PREVIEW_DATA_URL_HEAD));
  return `${head}… (${formatSize(url.length)})`;
}

// A string as the preview shows it: a long data: URL as its start and size,
// any other string no longer than `room` characters, then as JSON.
function previewString(text, room) {
  if (text.startsWith("data:") && text.length > PREVIEW_DATA_URL_MIN) return JSON.stringify(previewDataUrl(text));
  return JSON.stringify(text.length > room ? text.slice(0, room) : text);
}

// Writes the value as JSON indented by two spaces, as JSON.stringify would,
// into `out` and stops once `out` holds more than the preview shows.
function writePreview(value, indent, out) {
  const room = () => PREVIEW_CHAR_LIMIT - out.length + 1;
  const emit = (piece) => {
    out.parts.push(piece);
    out.length += piece.length;
  };
  if (typeof value === "string") return emit(previewString(value, room()));
  if (value === null || typeof value !== "object") return emit(JSON.stringify(value));
  const isArray = Array.isArray(value);
  const keys = isArray ? null : Object.keys(value);
  const count = isArray ? value.length : keys.length;
  if (count === 0) return emit(isArray ? "[]" : "{}");
  const inner = indent + "  ";
  emit(isArray ? "[" : "{");
  for (let i = 0; i < count && out.length <= PREVIEW_CHAR_LIMIT; i += 1) {
    emit((i > 0 ? "," : "") + "\n" + inner);
    if (!isArray) emit(previewString(keys[i], room()) + ": ");
    writePreview(isArray ? value[i] : value[keys[i]], inner, out);
  }
  emit("\n" + indent + (isArray ? "]" : "}"));
}

// The preview's text of an upload: its first characters, and "…" when there is more.
function previewText(value) {
  const out = { parts: [], length: 0 };
  writePreview(value, "", out);
  const text = out.parts.join("");
  return text.length > PREVIEW_CHAR_LIMIT ? text.slice(0, PREVIEW_CHAR_LIMIT) + "…" : text;
}

function showPreview(value) {
  pendingPublish = value;
  setText("previewBox", previewText(value));
  setText("previewMsg", "");
  setHidden("previewCard", false);
}

function hidePreview() {
  pendingPublish = null;
  setHidden("previewCard", true);
}

// An uploaded member, or the default when it is absent or empty, zero, false or null.
function uploadedOr(value, fallback) {
  if (!value || (Array.isArray(value) && value.length === 0)) return fallback;
  return value;
}

function postFromUpload(upload) {
  return {
    publish_id: uploadedOr(upload.publish_id, "upload_" + Date.now()),
    title: uploadedOr(upload.title, "Без названия"),
    text: uploadedOr(upload.text, uploadedOr(upload.content, "")),
    summary: uploadedOr(upload.summary, null),
    media: uploadedOr(upload.media, null),
    platforms: uploadedOr(upload.platforms, ["telegram"]),
  };
}

// The preview's publish button stays disabled while its post is on its way.
function setUploadSending(sending) {
  uploadInFlight = sending;
  const button = $("btnPublishPreview");
  if (button) button.disabled = sending;
}

async function publishPending() {
  if (pendingPublish === null || pendingPublish === undefined || uploadInFlight) return;
  const upload = pendingPublish;
  const post = postFromUpload(typeof upload === "object" ? upload : {});
  setUploadSending(true);
  setText("previewMsg", "Отправляю…");
  let answer;
  let failure = null;
  try {
    answer = await postPublishToAgent(post);
  } catch (err) {
    failure = err;
  } finally {
    setUploadSending(false);
  }
  if (failure) {
    recordPublication(post.publish_id, post.title, post.platforms, "error", { status: "error", error: errorText(failure) });
    pushLog("error", "Публикация: " + errorText(failure));
    setText("previewMsg", "Ошибка публикации: " + errorText(failure));
    alert("Ошибка публикации: " + errorText(failure));
    return;
  }
  const hadErrors = publishHadErrors(answer);
  recordPublication(post.publish_id, post.title, post.platforms, hadErrors ? "error" : "ok", answer);
  bumpPublishStats(firstPlatform(post.platforms), post.title);
  // A file chosen while this one was sent keeps its own preview.
  if (pendingPublish === upload) hidePreview();
  setText("previewMsg", "");
  alert(hadErrors ? "Публикация с ошибками — смотрите логи" : "Отправлено");
  refreshAgentStatus();
}

// ---- Manual post ----

function openManualPost() {
  const card = $("manualPostCard");
  if (!card) return;
  setHidden("manualPostCard", false);
  renderManualChannels();
  window.scrollTo({ top: card.getBoundingClientRect().top + window.scrollY - 20, behavior: "smooth" });
}

function renderManualChannels() {
  const box = $("manualChannels");
  if (!box) return;
  const keys = configuredChannels.length ? configuredChannels : platformsMeta.map((p) => p.id + "_1");
  const hint = document.createElement("div");
  hint.className = "manual-channels-hint";
  hint.textContent = "Выберите каналы для публикации:";
  const rows = keys.map((key) => {
    const label = document.createElement("label");
    label.className = "manual-channel";
    const tick = document.createElement("input");
    tick.type = "checkbox";
    tick.value = key;
    tick.checked = selectedManualChannels.get(key) === true;
    tick.addEventListener("change", () => selectedManualChannels.set(key, tick.checked));
    const name = document.createElement("span");
    name.textContent = key;
    label.append(tick, name);
    return label;
  });
  box.replaceChildren(hint, ...rows);
}

function fileToDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

function publishResultLines(answer) {
  const results = answer?.platforms && typeof answer.platforms === "object" ? answer.platforms : {};
  return Object.entries(results).map(([channel, entry]) =>
    isSentEntry(entry) ? "✅ " + channel + ": " + entry.status : "❌ " + channel + ": " + (entry?.error || "ошибка"),
  );
}

let manualInFlight = false;

// The card's two send buttons stay disabled while its post is on its way.
function setManualSending(sending) {
  manualInFlight = sending;
  for (const id of ["btnManualPublishNow", "btnManualSchedule"]) {
    const button = $(id);
    if (button) button.disabled = sending;
  }
}

// What the card holds, or the message that stops the send.
function readManualDraft(scheduled) {
  const title = ($("manualTitle")?.value ?? "").trim();
  const text = ($("manualText")?.value ?? "").trim();
  const channels = [...selectedManualChannels].filter(([, ticked]) => ticked).map(([key]) => key);
  if (!text) return { error: "Введите текст поста" };
  if (!channels.length) return { error: "Выберите хотя бы один канал" };
  let when = null;
  if (scheduled) {
    when = new Date($("manualSchedule")?.value ?? "");
    if (Number.isNaN(when.getTime())) return { error: "Укажите дату/время расписания" };
  }
  return { title, text, channels, when, picture: $("manualImage")?.files?.[0] ?? null };
}

// The length of a file's data URL, known without reading the file.
function dataUrlLength(file) {
  return `data:${file.type || "application/octet-stream"};base64,`.length + 4 * Math.ceil(file.size / 3);
}

// The picture as the post's media, or null when there is none or it cannot be
// read. A picture that would make the post too large for the agent is refused
// before it is read.
async function manualMedia(post, picture) {
  if (!picture) return null;
  const estimate = utf8Size(JSON.stringify({ ...post, media: [""] })) + dataUrlLength(picture);
  if (estimate > AGENT_BODY_LIMIT) throw new NoticeError(postTooLargeText(estimate));
  try {
    return [await fileToDataUrl(picture)];
  } catch {
    return null;
  }
}

async function submitManualPost(scheduled) {
  if (manualInFlight) return;
  const draft = readManualDraft(scheduled);
  if (draft.error) return setText("manualMsg", draft.error);
  const { title, text, channels, when } = draft;
  if (scheduled) scheduleLocalReminder(title || "Пост", when.getTime());

  const post = {
    publish_id: "manual_" + Date.now(),
    title: title || "Без названия",
    text,
    summary: null,
    media: null,
    platforms: channels,
    scheduled_time: scheduled ? when.toISOString() : null,
  };
  setManualSending(true);
  setText("manualMsg", "Отправляю…");
  let answer;
  let failure = null;
  try {
    post.media = await manualMedia(post, draft.picture);
    answer = await postPublishToAgent(post);
  } catch (err) {
    failure = err;
  } finally {
    setManualSending(false);
  }
  if (failure) {
    setText("manualMsg", errorText(failure));
    recordPublication(post.publish_id, post.title, channels, "error", { status: "error", error: errorText(failure) });
    pushLog("error", "Ручной пост: " + errorText(failure));
    return;
  }
  const hadErrors = publishHadErrors(answer);
  recordPublication(post.publish_id, post.title, channels, hadErrors ? "error" : "ok", answer);
  bumpPublishStats(channels[0], title);
  setText("manualMsg", hadErrors ? ["Ошибки — смотрите логи", ...publishResultLines(answer)].join("\n") : "Готово");
  if (!scheduled) alert(hadErrors ? "С ошибками" : "Опубликовано");
}

// ---- Reminder ----

function armAt(moment, action) {
  const wait = moment - Date.now();
  if (wait > MAX_TIMER_DELAY_MS) setTimeout(() => armAt(moment, action), MAX_TIMER_DELAY_MS);
  else setTimeout(action, Math.max(0, wait));
}

async function showReminder(title) {
  try {
    if (typeof Notification === "undefined") return;
    let permission = Notification.permission;
    if (permission === "default") permission = await Notification.requestPermission();
    if (permission === "granted") new Notification("Напоминание", { body: "Через 5 минут: " + title });
  } catch {
    // A reminder that cannot be shown is dropped.
  }
}

function scheduleLocalReminder(title, timeMs) {
  if (!Number.isFinite(timeMs)) return;
  const moment = timeMs - REMINDER_LEAD_MS;
  if (moment <= Date.now()) return;
  armAt(moment, () => showReminder(title));
}

// ---- Controls ----

function bindPublishingControls() {
  on("btnUploadJson", "click", () => $("fileUpload")?.click());
  on("fileUpload", "change", (event) => {
    const field = event.target;
    const file = field.files?.[0];
    // Emptied at once, so choosing the same file again fires another change.
    field.value = "";
    handleFileUpload(file);
  });
  on("btnPublishPreview", "click", publishPending);
  on("btnCancelPreview", "click", hidePreview);
  on("btnManualPost", "click", openManualPost);
  on("btnManualCancel", "click", () => setHidden("manualPostCard", true));
  on("btnManualPublishNow", "click", () => submitManualPost(false));
  on("btnManualSchedule", "click", () => submitManualPost(true));
}
