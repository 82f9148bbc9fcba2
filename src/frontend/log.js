// The page's own log: entries kept in local storage with every credential
// masked, mirrored to the agent, shown in the logs card and exported as JSON
// lines; and the client's IP address that publication entries carry.

import { IP_LOOKUP_URL } from "./config.js";
import { $, on } from "./dom.js";
import { AGENT_BASE, isShellWindow, shellInvoke } from "./host.js";
import { secureGet, secureRemove, secureSet } from "./storage.js";
import { errorText, present } from "./text.js";

const LOG_KEY = "local_logs";
const LOG_LIMIT = 500;
const IP_CACHE_KEY = "vl_client_ip_cache";
// A revoked download address must outlive the click that started the download.
const DOWNLOAD_URL_LIFETIME_MS = 1000;
// Members of a service answer whose values are credentials, whatever their depth:
// token, *_token, secret, *_secret, password, api_key and their camel-case forms.
const CREDENTIAL_NAME = /(token|secret|password|api_?key)$/i;
// Service answers are not nested this deep; anything deeper is left out of the log.
const LOG_MASK_DEPTH_LIMIT = 64;

// A copy of a service answer in which the value of every credential member is
// "[REDACTED]", at every depth.
export function maskCredentials(value, depth = 0) {
  if (value === null || typeof value !== "object") return value;
  if (depth >= LOG_MASK_DEPTH_LIMIT) return "[…]";
  if (Array.isArray(value)) return value.map((item) => maskCredentials(item, depth + 1));
  // fromEntries defines members, so a member named "__proto__" stays a member.
  return Object.fromEntries(Object.entries(value).map(([name, item]) =>
    [name, CREDENTIAL_NAME.test(name) ? "[REDACTED]" : maskCredentials(item, depth + 1)]));
}

// A service answer's text as it may go into the log: a JSON answer with its
// credentials masked, another text as it is; cut to `limit` characters.
export function answerTextForLog(text, limit) {
  let shown = text;
  try {
    const parsed = JSON.parse(text);
    if (parsed !== null && typeof parsed === "object") shown = JSON.stringify(maskCredentials(parsed));
  } catch {
    // Not JSON: nothing to mask by name.
  }
  return shown.slice(0, limit);
}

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

// Whether the last mirrored entry failed to reach logs.txt; only the first
// failure of a run of them is said in the page's log.
let mirrorFailing = false;

function mirrorSent() {
  mirrorFailing = false;
}

// The program's log cannot be reached from here, so the failure is kept in
// the page's own log only (a mirrored line would fail in the same way).
function mirrorFailed(error) {
  if (mirrorFailing) return;
  mirrorFailing = true;
  storeLogEntry(makeLogEntry("warn", "Запись не дошла до logs.txt, дальше записи остаются только здесь: " +
    errorText(error)));
}

function mirrorLogEntry(message, level) {
  try {
    if (isShellWindow()) {
      Promise.resolve(shellInvoke("client_log", { message, level })).then(mirrorSent, mirrorFailed);
      return;
    }
    fetch(AGENT_BASE + "/client-log", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ message, level }),
    }).then((response) => {
      if (response.ok) mirrorSent();
      else mirrorFailed(`HTTP ${response.status}`);
    }, mirrorFailed);
  } catch (error) {
    mirrorFailed(error);
  }
}

function makeLogEntry(level, message, extra) {
  return {
    t: new Date().toISOString(),
    level,
    message: maskLogMessage(message),
    // Extra data is often a service's or the agent's answer as it came.
    extra: extra === undefined ? null : maskCredentials(extra),
  };
}

function storeLogEntry(entry) {
  const entries = readLogs();
  entries.unshift(entry);
  secureSet(LOG_KEY, JSON.stringify(entries.slice(0, LOG_LIMIT)));
  renderLogs();
}

export function pushLog(level, message, extra) {
  const entry = makeLogEntry(level, message, extra);
  storeLogEntry(entry);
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

export function bindLogControls() {
  on("btnLogs", "click", toggleLogs);
  on("btnClearLogs", "click", clearLogs);
  on("btnExportLogs", "click", exportLogs);
}
