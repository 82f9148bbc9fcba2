// The platforms card: a chip per platform with the agent's view of its keys,
// the agent's status line, and the channel panel that saves, pre-fills and
// tests a channel's keys.

import { platformInstructions } from "./instructions.js";
import { $, escapeHtml, focusElement, markInvalid, setHidden, setLiveMessage, setText } from "./dom.js";
import { hasKeysConsent, showConsentScreen } from "./consent.js";
import { agentJson, jsonPost } from "./host.js";
import { pushLog } from "./log.js";
import { bumpPublishStats, isSentEntry, postPublishToAgent } from "./publish.js";
import { secureSet } from "./storage.js";
import { errorText } from "./text.js";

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

let activePlatformId = null;
let activeChannelIndex = 1;
let platformStatusMap = {};
let configuredChannels = [];
// The agent's text for a secret store it cannot read, while GET /status reports one.
let agentStoreError = "";
// Each status request is numbered, and only the newest one's answer is shown:
// an older request that answers late would otherwise paint what the agent has
// since changed.
let statusRequestSerial = 0;
// Told whenever the agent's status has named the configured channels anew.
let channelListListener = null;
// While the dashboard shows, the agent is asked again this often, so what the
// pull loop did (a publication, a failed poll) reaches it without a click.
const STATUS_REFRESH_MS = 30000;
let statusRefreshTimer = null;
let statusRefreshStarted = false;

export function onChannelListChanged(listener) {
  channelListListener = listener;
}

// The channel keys a post may be sent to: the agent's configured channels, or
// each platform's first channel while the agent has named none.
export function channelKeysToOffer() {
  return configuredChannels.length ? configuredChannels : platformsMeta.map((p) => p.id + "_1");
}

function storeErrorText() {
  return "Хранилище ключей недоступно: " + agentStoreError;
}

// A badge's class, its emoji and the same state in words.
function badgeFor(platformId) {
  const entry = platformStatusMap[platformId];
  if (!entry) return { cls: "warn", text: "⚠️", words: "состояние неизвестно" };
  if (entry.configured === true) return { cls: "ok", text: "✅", words: "настроен" };
  if (entry.status === "error") return { cls: "err", text: "🔒", title: storeErrorText(), words: storeErrorText() };
  return { cls: "err", text: "❌", words: "не настроен" };
}

// A channel key in words ("Telegram, канал 2"), or "" for a key of no known platform.
export function channelKeyWords(key) {
  const match = /^([a-z]+)_(\d+)$/.exec(String(key));
  const platform = match && platformsMeta.find((p) => p.id === match[1]);
  return platform ? `${platform.name}, канал ${match[2]}` : "";
}

export function renderPlatforms() {
  const list = $("platforms");
  if (!list) return;
  // A redraw replaces the chips: the focused one hands the focus to its successor.
  const focused = list.contains(document.activeElement) ? document.activeElement.dataset.platform : null;
  list.replaceChildren();
  for (const platform of platformsMeta) {
    const badge = badgeFor(platform.id);
    const chip = document.createElement("button");
    chip.type = "button";
    chip.className = "platform-chip" + (platform.id === activePlatformId ? " is-active" : "");
    chip.dataset.platform = platform.id;
    chip.setAttribute("aria-expanded", platform.id === activePlatformId ? "true" : "false");
    chip.setAttribute("aria-controls", "instructionsContainer");
    const title = badge.title ? ` title="${escapeHtml(badge.title)}"` : "";
    chip.innerHTML =
      `<span class="chip-name"><span aria-hidden="true">${escapeHtml(platform.icon)}</span> ${escapeHtml(platform.name)}</span>` +
      `<span class="badge ${badge.cls}" aria-hidden="true"${title}>${escapeHtml(badge.text)}</span>` +
      `<span class="visually-hidden">, ${escapeHtml(badge.words)}</span>`;
    chip.addEventListener("click", () => selectPlatform(platform.id, 1));
    list.appendChild(chip);
    if (platform.id === focused) chip.focus({ preventScroll: true });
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

// The line under the agent's status: what went wrong in the pull loop's last
// cycle, and nothing while it is fine (or its state is unknown).
function showPullState(pull) {
  let text = "";
  const refused = pull?.status === "session_refused";
  if (refused) text = "⚠️ Сессия Orbenna закончилась: задачи сервиса не приходят. Войдите снова.";
  else if (pull?.status === "error") text = "⚠️ Задачи сервиса не получены: " + (pull.message || "ошибка");
  const line = $("pullStatus");
  if (text === "" && line && !line.hidden && line.contains(document.activeElement)) focusElement("greeting", { scroll: false });
  setText("pullStatusText", text);
  setHidden("pullLoginBtn", !refused);
  setHidden("pullStatus", text === "");
}

function applyAgentStatus(answer) {
  showPullState(answer.pull);
  platformStatusMap = {};
  for (const entry of Array.isArray(answer.platforms) ? answer.platforms : []) {
    if (entry && typeof entry.id === "string") platformStatusMap[entry.id] = entry;
  }
  configuredChannels = (Array.isArray(answer.channels) ? answer.channels : [])
    .map((channel) => (typeof channel === "string" ? channel : channel?.id))
    .filter((key) => typeof key === "string" && key !== "");
  renderPlatforms();
  if (channelListListener) channelListListener();
  if (answer.last_publish) {
    const line = lastPublishLine(answer.last_publish);
    setText("lastPublish", line || "—");
    secureSet("last_publish_ui", line);
  }
}

export async function refreshAgentStatus() {
  const serial = ++statusRequestSerial;
  const isLatest = () => serial === statusRequestSerial;
  let answer;
  try {
    answer = await agentJson("/status");
  } catch {
    if (!isLatest()) return;
    setText("agentStatus", "❌ Недоступен");
    showPullState(null);
    const map = await platformsKeyByKey();
    if (!isLatest()) return;
    platformStatusMap = map;
    renderPlatforms();
    return;
  }
  if (!isLatest()) return;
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
    showPullState(null);
  }
}

function refreshWhileShown() {
  if (document.visibilityState !== "visible" || $("mainScreen")?.hidden !== false) return;
  refreshAgentStatus();
}

function restartStatusRefresh() {
  clearInterval(statusRefreshTimer);
  statusRefreshTimer = null;
  if (document.visibilityState === "visible") statusRefreshTimer = setInterval(refreshWhileShown, STATUS_REFRESH_MS);
}

// Asks the agent again every STATUS_REFRESH_MS while the page is shown; a page
// that was hidden asks at once when it shows again.
export function startStatusRefresh() {
  if (statusRefreshStarted) return;
  statusRefreshStarted = true;
  restartStatusRefresh();
  document.addEventListener("visibilitychange", () => {
    restartStatusRefresh();
    refreshWhileShown();
  });
}

// Each platform's state asked of the agent key by key, for an agent whose
// status cannot be read.
async function platformsKeyByKey() {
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
  return map;
}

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
        ' aria-describedby="instr-msg"' +
        ` autocomplete="${autocomplete}" spellcheck="false"></label>`
      );
    })
    .join("");
  const addChannel = MULTI_CHANNEL_PLATFORMS.includes(platformId)
    ? '<button type="button" data-action="add-channel">➕ Добавить ещё канал</button>'
    : "";
  return (
    `<div class="instructions-panel" data-platform="${escapeHtml(platformId)}" data-channel="${n}">` +
    `<h3 tabindex="-1">📖 ${escapeHtml(info.icon)} ${escapeHtml(info.title)} · канал #${n}</h3>` +
    `<div class="instr-steps">${steps}</div>` +
    fields +
    `<div class="instr-hint">🔍 ${escapeHtml(info.test_command)}</div>` +
    '<div class="instr-actions">' +
    '<button type="button" data-action="save">💾 Сохранить ключи</button>' +
    '<button type="button" data-action="test">✅ Проверить</button>' +
    addChannel +
    "</div>" +
    '<div class="instr-msg" id="instr-msg" role="status"></div>' +
    "</div>"
  );
}

function setInstrMsg(text, isError = false) {
  const line = $("instr-msg");
  if (!line) return;
  setLiveMessage(line, text, isError);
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

export function selectPlatform(platformId, channelIndex) {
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
  panel.querySelector("#key_api_key")?.addEventListener("input", (event) => markInvalid([event.target], false));
  prefillKeys(panel, platformId + "_" + activeChannelIndex);
  panel.scrollIntoView({ behavior: "smooth", block: "start" });
  focusElement(panel.querySelector("h3"), { scroll: false });
}

async function openNextChannel(panel, platformId) {
  const fallback = activeChannelIndex + 1;
  let next = fallback;
  try {
    const answer = await agentJson("/channels/next/" + encodeURIComponent(platformId));
    if (answer?.status === "error") {
      // The agent could not read its channels: a guessed number might be a
      // channel that exists, and saving there would overwrite its keys.
      if (panel.isConnected) setInstrMsg("❌ " + (answer.message || "Хранилище ключей недоступно"), true);
      return;
    }
    if (Number.isInteger(answer?.next_index) && answer.next_index > 0) next = answer.next_index;
  } catch {
    next = fallback;
  }
  // The user may have opened another panel while the agent answered.
  if (panel.isConnected) selectPlatform(platformId, next);
}

// The agent's secret store could not be read for a key: the status line and
// the badges say so as they do after such a GET /status, until the next
// status answer. Every platform is shown so, since the store as a whole
// failed, and a status request still under way would paint an older state.
function showUnreadableStore(storeError) {
  statusRequestSerial += 1;
  agentStoreError = storeError;
  setText("agentStatus", "⚠️ " + storeErrorText());
  for (const platform of platformsMeta) {
    platformStatusMap[platform.id] = { id: platform.id, configured: false, status: "error" };
  }
  renderPlatforms();
}

async function prefillKeys(panel, channelKey) {
  try {
    const answer = await agentJson("/key/" + encodeURIComponent(channelKey));
    if (typeof answer?.store_error === "string") {
      // Empty fields here would look like keys that are gone.
      if (panel.isConnected) setInstrMsg("❌ " + (answer.message || answer.store_error), true);
      showUnreadableStore(answer.store_error);
      return;
    }
    // The store answered again: the dashboard leaves its unreadable state.
    if (agentStoreError) refreshAgentStatus();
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
    markInvalid(["key_api_key"], true);
    return;
  }
  markInvalid(["key_api_key"], false);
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
