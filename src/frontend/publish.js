// Sending a post to the local agent and what follows its answer: the size
// limit checked before sending, the channels that failed, the dashboard's
// figures and the log entry with the client's IP address.

import { setText } from "./dom.js";
import { AGENT_BASE } from "./host.js";
import { getCachedClientIp, pushLog } from "./log.js";
import { secureGet, secureSet } from "./storage.js";
import { errorText, formatSize, NoticeError } from "./text.js";

// A channel's entry in a publish answer counts as published with one of these.
const SENT_STATUSES = ["sent", "ok", "success"];
// The agent refuses request bodies over 32 MiB, so no post or upload may be larger.
export const AGENT_BODY_LIMIT = 32 * 1024 * 1024;
// How much of the agent's plain-text refusal is shown.
const AGENT_REASON_LIMIT = 200;

export function isSentEntry(entry) {
  return SENT_STATUSES.includes(entry?.status);
}

export function bodyLimitText() {
  return `агент принимает не больше ${formatSize(AGENT_BODY_LIMIT)}`;
}

export function postTooLargeText(bytes) {
  return `Пост слишком большой (${formatSize(bytes)}): ${bodyLimitText()}`;
}

export function utf8Size(text) {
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

export async function postPublishToAgent(post) {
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
export function publishHadErrors(answer) {
  return answer?.status === "error" || failedChannels(answer).length > 0;
}

export function bumpPublishStats(channel, title) {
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
// behind the record may take a while. A record that cannot be made is said
// in a shorter line, so the publication still shows in the log.
function recordPublication(publishId, title, platforms, outcome, answer) {
  logPublishAction(publishId, title, platforms, outcome, answer).catch((error) => {
    pushLog(outcome === "error" ? "error" : "info",
      "Публикация " + (publishId || "?") + " (" + (outcome || "ok") + "): запись не удалась: " + errorText(error));
  });
}

// Sends a post and records what became of it: a failure in the log with its
// error; an answer in the log with its outcome, and counted in the dashboard's
// figures under `stats.channel` and `stats.title`. `prepare`, when given, is
// awaited first and may complete the post; its failure counts as the send's.
// The result is { failure } or { answer, hadErrors }.
export async function publishAndRecord(post, stats, prepare = null) {
  let answer;
  try {
    if (prepare) await prepare(post);
    answer = await postPublishToAgent(post);
  } catch (failure) {
    recordPublication(post.publish_id, post.title, post.platforms, "error", { status: "error", error: errorText(failure) });
    return { failure };
  }
  const hadErrors = publishHadErrors(answer);
  recordPublication(post.publish_id, post.title, post.platforms, hadErrors ? "error" : "ok", answer);
  bumpPublishStats(stats.channel, stats.title);
  return { answer, hadErrors };
}
