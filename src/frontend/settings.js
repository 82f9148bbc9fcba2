// The settings card: its security notes and its ways to the channel panel
// and to the set-up guide.

import { LEGAL_URL, PRIVACY_URL } from "./config.js";
import { $, bindExternalLinks, escapeHtml, focusElement, on, setHidden, siteHostName } from "./dom.js";
import { selectPlatform } from "./channels.js";

function openSettings() {
  const card = $("settingsCard");
  if (!card) return;
  card.hidden = false;
  showSecuritySection();
  card.scrollIntoView({ behavior: "smooth", block: "start" });
  focusElement("settingsHeading", { scroll: false });
}

export function showSecuritySection() {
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
  focusElement(guide.querySelector("summary"), { scroll: false });
}

export function bindSettingsControls() {
  on("btnSettings", "click", openSettings);
  on("btnSettingsSecurity", "click", showSecuritySection);
  on("btnSettingsPlatforms", "click", openPlatformsFromSettings);
  on("btnSettingsGuide", "click", openGuideFromSettings);
}
