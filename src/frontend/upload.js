// Uploading a post as a JSON or ZIP file: reading it within the agent's
// limits, its preview, and publishing it from the preview.

import { $, focusElement, holdsFocus, on, setHidden, setLiveMessage, setText } from "./dom.js";
import { refreshAgentStatus } from "./channels.js";
import { pushLog } from "./log.js";
import { AGENT_BODY_LIMIT, bodyLimitText, publishAndRecord } from "./publish.js";
import { errorText, formatSize, NoticeError } from "./text.js";

// The agent's JSON reader refuses posts nested deeper than this.
const UPLOAD_DEPTH_LIMIT = 128;
// The preview shows this many characters of an upload; drawing more stalls the page.
const PREVIEW_CHAR_LIMIT = 20000;
// Longer data: URLs are shown as their start and size.
const PREVIEW_DATA_URL_MIN = 100;
const PREVIEW_DATA_URL_HEAD = 48;

// Only the newest upload shows its outcome.
let uploadSerial = 0;
let uploadInFlight = false;
// The upload that the preview shows, until it is published or dismissed.
let pendingPublish = null;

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
  setLiveMessage("previewMsg", "");
  setHidden("previewCard", false);
  focusElement("previewHeading");
}

function hidePreview() {
  pendingPublish = null;
  const card = $("previewCard");
  const hadFocus = card && !card.hidden && holdsFocus(card);
  setHidden("previewCard", true);
  if (hadFocus) focusElement("btnUploadJson");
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
  setLiveMessage("previewMsg", "Отправляю…");
  let outcome;
  try {
    outcome = await publishAndRecord(post, { channel: firstPlatform(post.platforms), title: post.title });
  } finally {
    setUploadSending(false);
  }
  if (outcome.failure) {
    const text = errorText(outcome.failure);
    pushLog("error", "Публикация: " + text);
    setLiveMessage("previewMsg", "Ошибка публикации: " + text, true);
    alert("Ошибка публикации: " + text);
    return;
  }
  // A file chosen while this one was sent keeps its own preview.
  if (pendingPublish === upload) hidePreview();
  setLiveMessage("previewMsg", "");
  alert(outcome.hadErrors ? "Публикация с ошибками — смотрите логи" : "Отправлено");
  refreshAgentStatus();
}

function firstPlatform(platforms) {
  if (Array.isArray(platforms)) return platforms.length ? String(platforms[0]) : "?";
  return platforms ? String(platforms) : "?";
}

export function bindUploadControls() {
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
}
