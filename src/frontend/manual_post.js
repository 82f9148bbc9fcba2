// The manual post card: title, text, an optional picture and the channels
// ticked, sent now or at a chosen time (with a reminder before it).

import { $, focusElement, holdsFocus, markInvalid, on, setHidden, setLiveMessage } from "./dom.js";
import { channelKeysToOffer, channelKeyWords, onChannelListChanged } from "./channels.js";
import { pushLog } from "./log.js";
import { AGENT_BODY_LIMIT, isSentEntry, postTooLargeText, publishAndRecord, utf8Size } from "./publish.js";
import { scheduleLocalReminder } from "./reminder.js";
import { errorText, NoticeError } from "./text.js";

const selectedManualChannels = new Map();
let manualInFlight = false;

function openManualPost() {
  const card = $("manualPostCard");
  if (!card) return;
  setHidden("manualPostCard", false);
  renderManualChannels();
  window.scrollTo({ top: card.getBoundingClientRect().top + window.scrollY - 20, behavior: "smooth" });
  focusElement("manualTitle", { scroll: false });
}

function closeManualPost() {
  const card = $("manualPostCard");
  const hadFocus = card && !card.hidden && holdsFocus(card);
  setHidden("manualPostCard", true);
  if (hadFocus) focusElement("btnManualPost");
}

function channelTicks() {
  return [...($("manualChannels")?.querySelectorAll('input[type="checkbox"]') ?? [])];
}

function renderManualChannels() {
  const box = $("manualChannels");
  if (!box) return;
  // A redraw replaces the ticks: the focused one hands the focus to its successor.
  const focused = box.contains(document.activeElement) ? document.activeElement.value : null;
  const invalid = channelTicks().some((tick) => tick.getAttribute("aria-invalid") === "true");
  const keys = channelKeysToOffer();
  const hint = document.createElement("legend");
  hint.className = "manual-channels-hint";
  hint.textContent = "Выберите каналы для публикации:";
  const rows = keys.map((key) => {
    const label = document.createElement("label");
    label.className = "manual-channel";
    const tick = document.createElement("input");
    tick.type = "checkbox";
    tick.value = key;
    tick.checked = selectedManualChannels.get(key) === true;
    tick.setAttribute("aria-describedby", "manualMsg");
    tick.addEventListener("change", () => {
      selectedManualChannels.set(key, tick.checked);
      markInvalid(channelTicks(), false);
    });
    const name = document.createElement("span");
    name.textContent = key;
    label.append(tick, name);
    const words = channelKeyWords(key);
    if (words) {
      const spoken = document.createElement("span");
      spoken.className = "visually-hidden";
      spoken.textContent = ` (${words})`;
      label.append(spoken);
    }
    return label;
  });
  box.replaceChildren(hint, ...rows);
  markInvalid(channelTicks(), invalid);
  const successor = channelTicks().find((tick) => tick.value === focused);
  if (successor) successor.focus({ preventScroll: true });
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
  if (!text) return { error: "Введите текст поста", fields: ["manualText"] };
  if (!channels.length) return { error: "Выберите хотя бы один канал", fields: channelTicks() };
  let when = null;
  if (scheduled) {
    when = new Date($("manualSchedule")?.value ?? "");
    if (Number.isNaN(when.getTime())) return { error: "Укажите дату/время расписания", fields: ["manualSchedule"] };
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
  markInvalid(["manualText", "manualSchedule", ...channelTicks()], false);
  if (draft.error) {
    markInvalid(draft.fields, true);
    setLiveMessage("manualMsg", draft.error, true);
    return;
  }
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
  setLiveMessage("manualMsg", "Отправляю…");
  let outcome;
  try {
    outcome = await publishAndRecord(post, { channel: channels[0], title }, async (sent) => {
      sent.media = await manualMedia(sent, draft.picture);
    });
  } finally {
    setManualSending(false);
  }
  if (outcome.failure) {
    setLiveMessage("manualMsg", errorText(outcome.failure), true);
    pushLog("error", "Ручной пост: " + errorText(outcome.failure));
    return;
  }
  const { answer, hadErrors } = outcome;
  setLiveMessage("manualMsg", hadErrors ? ["Ошибки — смотрите логи", ...publishResultLines(answer)].join("\n") : "Готово",
    hadErrors);
  if (!scheduled) alert(hadErrors ? "С ошибками" : "Опубликовано");
}

export function bindManualPostControls() {
  // The card's ticks follow the channels the agent names.
  onChannelListChanged(renderManualChannels);
  on("btnManualPost", "click", openManualPost);
  on("btnManualCancel", "click", closeManualPost);
  on("btnManualPublishNow", "click", () => submitManualPost(false));
  on("btnManualSchedule", "click", () => submitManualPost(true));
}
