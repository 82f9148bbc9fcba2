// The page's three screens (consent, login, dashboard) and the way between
// them: only one shows at a time, and the login form is gone once the
// dashboard has opened.

import { $, bindExternalLinks, setHidden, setText } from "./dom.js";
import { hideConsentScreen, storeKeysConsent } from "./consent.js";
import { renderPlatforms, refreshAgentStatus } from "./channels.js";
import { pushLog } from "./log.js";
import { getAuthTokenSecure, secureGet } from "./storage.js";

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

export function bindConsent() {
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
  storeKeysConsent();
  hideConsentScreen();
  pushLog("info", "Согласие на локальное хранение ключей принято");
  const marker = await getAuthTokenSecure();
  if (marker) showMainScreen();
  else showLoginScreen();
}

export function displayNameFromEmail(email) {
  const text = String(email ?? "");
  const at = text.indexOf("@");
  const local = at === -1 ? text : text.slice(0, at);
  const name = local === "" ? "пользователь" : local;
  return name.charAt(0).toUpperCase() + name.slice(1);
}
