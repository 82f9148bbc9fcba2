// The entry of the Vestral page. It runs in two places only: the desktop
// window (the shell's bridge object is present) and the page that the local
// agent serves at its own address. Each concern of the page is a module of
// its own with its own state; this one wires their controls and starts the
// page once all of them are loaded.

import SecurityService from "./security_service.js";
import { bindExternalLinks, fillSiteLinks } from "./dom.js";
import { applyTheme, bindThemeControls, getThemePref, watchSystemTheme } from "./theme.js";
import { hasKeysConsent, showConsentScreen } from "./consent.js";
import { bindConsent, showLoginScreen, showMainScreen } from "./screens.js";
import { bindLoginControls, forgetMarkerOfUnusableKey, login, logout } from "./login.js";
import { bindLogControls } from "./log.js";
import { bindSettingsControls, showSecuritySection } from "./settings.js";
import { bindUploadControls } from "./upload.js";
import { bindManualPostControls } from "./manual_post.js";
import { getAuthTokenSecure } from "./storage.js";
// Modules of hosts this program does not have; loaded with the page, never called here.
import * as platformCredentials from "./platform_credentials.js";
import * as platformPublish from "./platform_publish.js";

void platformCredentials;
void platformPublish;

// The page's functions that other code reaches are exported from this module
// (the browser tests import it too); importing it again gives the same instance.
export { bindExternalLinks, escapeHtml, openExternalUrl } from "./dom.js";
export { applyTheme } from "./theme.js";
export { hasKeysConsent, hideConsentScreen, showConsentScreen } from "./consent.js";
export { showLoginScreen, showMainScreen } from "./screens.js";
export { exportLogs, getCachedClientIp, pushLog, renderLogs } from "./log.js";

window.login = login;
window.logout = logout;
window.showSecuritySection = showSecuritySection;

async function start() {
  SecurityService.onUnusableKey(forgetMarkerOfUnusableKey);
  applyTheme(getThemePref());
  watchSystemTheme();
  fillSiteLinks();

  bindThemeControls();
  bindLoginControls();
  bindLogControls();
  bindSettingsControls();
  bindUploadControls();
  bindManualPostControls();

  bindConsent();
  bindExternalLinks(document.querySelector(".app-footer"));

  const marker = await getAuthTokenSecure();
  if (!hasKeysConsent()) showConsentScreen();
  else if (marker) showMainScreen();
  else showLoginScreen();
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
else start();
