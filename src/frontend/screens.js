// The page's three screens (consent, login, dashboard) and the way between
// them: only one shows at a time, and the login form is gone once the
// dashboard has opened.

import { $, bindExternalLinks, focusElement, markInvalid, setHidden, setText } from "./dom.js";
import { hideConsentScreen, storeKeysConsent } from "./consent.js";
import { renderPlatforms, refreshAgentStatus, startStatusRefresh } from "./channels.js";
import { pushLog } from "./log.js";
import { getAuthTokenSecure, secureGet } from "./storage.js";

export function showLoginScreen() {
  setHidden("loginScreen", false);
  setHidden("mainScreen", true);
  document.body.classList.add("is-login");
  document.body.classList.remove("is-logged-in");
  history.replaceState("login", "", "#login");
  focusElement("loginEmail");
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
  startStatusRefresh();
  focusElement("greeting");
}

export function bindConsent() {
  const box = $("consentCheckbox");
  const button = $("consentContinueBtn");
  if (box) {
    box.addEventListener("change", () => {
      if (button) button.disabled = !box.checked;
      setHidden("consentError", true);
      markInvalid([box], false);
    });
  }
  if (button) button.addEventListener("click", continueAfterConsent);
  bindExternalLinks($("consentScreen"));
}

async function continueAfterConsent() {
  const box = $("consentCheckbox");
  if (!box || !box.checked) {
    showConsentError();
    return;
  }
  storeKeysConsent();
  hideConsentScreen();
  pushLog("info", "Согласие на локальное хранение ключей принято");
  const marker = await getAuthTokenSecure();
  if (marker) showMainScreen();
  else showLoginScreen();
}

// The error is a fixed text: written again when it shows, so it is read out
// each time.
function showConsentError() {
  const error = $("consentError");
  if (!error) return;
  error.hidden = false;
  error.textContent = error.textContent;
  markInvalid(["consentCheckbox"], true);
}

export function displayNameFromEmail(email) {
  const text = String(email ?? "");
  const at = text.indexOf("@");
  const local = at === -1 ? text : text.slice(0, at);
  const name = local === "" ? "пользователь" : local;
  return name.charAt(0).toUpperCase() + name.slice(1);
}
