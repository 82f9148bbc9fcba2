// Logging in by email and password (through the shell's bridge, the local
// agent or the service itself), handing the session to the agent, and
// logging out.

import { AUTH_LOGIN_URLS, AGENT_REGISTER_URL, APP_VERSION, SITE_BASE } from "./config.js";
import { $, markInvalid, on } from "./dom.js";
import { AGENT_BASE, isShellWindow, shellInvoke } from "./host.js";
import { answerTextForLog, maskCredentials, pushLog } from "./log.js";
import { displayNameFromEmail, showMainScreen } from "./screens.js";
import { secureGet, secureRemove, secureSet, setAuthTokenSecure } from "./storage.js";
import { errorText, present } from "./text.js";

const LOGIN_LOG_BODY_LIMIT = 300;
const REGISTER_LOG_BODY_LIMIT = 200;

// A token key that cannot be used is replaced like a missing one. The marker
// sealed under the old key can never be opened again, so it is dropped and
// the user logs in once more.
export function forgetMarkerOfUnusableKey(reason) {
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

// The login answer as it may go into the log: no credential of it ever does.
function loginAnswerForLog(answer) {
  return String(JSON.stringify(maskCredentials(answer))).slice(0, LOGIN_LOG_BODY_LIMIT);
}

const SHELL_STATUS_PREFIX = /^(\d{3}):\s*/;

async function loginViaShell(email, password) {
  if (!isShellWindow()) return undefined;
  pushLog("info", "Вход: Shell invoke ob_login");
  showLoginProgress(SITE_BASE);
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

// A login may try four addresses, each up to its full time-out: the card
// names the service being asked (the window's command and the agent ask the
// service too), so a slow service never looks like nothing.
function showLoginProgress(address) {
  const line = $("loginProgress");
  if (!line) return;
  line.textContent = address ? `Вхожу… (${hostOf(address)})` : "";
  line.hidden = !address;
}

function hostOf(address) {
  try {
    return new URL(address).host;
  } catch {
    return address;
  }
}

const LOGIN_FIELDS = ["loginEmail", "loginPassword"];

// Shows the error line; `fields` are those it is about, marked invalid.
function showLoginError(text, fields = []) {
  markInvalid(LOGIN_FIELDS, false);
  markInvalid(fields, true);
  const line = $("loginError");
  if (!line) return;
  line.textContent = text;
  line.hidden = text === "";
}

// Whether a refusal with this status is about the e-mail and password the user typed.
function isCredentialRefusal(status) {
  return status >= 400 && status <= 499;
}

export async function login(event) {
  if (event && typeof event.preventDefault === "function") event.preventDefault();
  const email = ($("loginEmail")?.value ?? "").trim();
  const password = $("loginPassword")?.value ?? "";
  if (!email || !password) {
    showLoginError("Введите email и пароль", [!email && "loginEmail", !password && "loginPassword"].filter(Boolean));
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
    showLoginProgress("");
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
      showLoginProgress(url.startsWith(AGENT_BASE) ? SITE_BASE : url);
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
    showLoginError(message, isCredentialRefusal(last.status) ? LOGIN_FIELDS : []);
    pushLog("error", "Ошибка входа: " + message, last.data);
  } else {
    showLoginError("Не удалось войти. Проверьте email и пароль.", LOGIN_FIELDS);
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

export function logout() {
  for (const key of ["auth_token", "auth_email", "auth_name", "ob_tenant_id"]) secureRemove(key);
  history.replaceState("login", "", "#login");
  location.reload();
}

export function bindLoginControls() {
  on("loginForm", "submit", login);
  on("logoutBtn", "click", logout);
  // The dashboard's way back when the service no longer takes the agent's session.
  on("pullLoginBtn", "click", logout);
  for (const id of LOGIN_FIELDS) on(id, "input", () => markInvalid([id], false));
}
