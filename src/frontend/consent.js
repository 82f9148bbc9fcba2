// The user's consent to keep channel keys on this device, and the consent
// screen that asks for it.

import { $, focusElement, markInvalid, setHidden } from "./dom.js";
import { secureGet, secureSet } from "./storage.js";

const CONSENT_KEY = "keys_storage_consent_v1";

export function hasKeysConsent() {
  const stored = secureGet(CONSENT_KEY);
  return stored === "1" || stored === "true";
}

export function showConsentScreen() {
  setHidden("consentScreen", false);
  setHidden("loginScreen", true);
  setHidden("mainScreen", true);
  setHidden("consentError", true);
  const box = $("consentCheckbox");
  if (box) box.checked = false;
  markInvalid(["consentCheckbox"], false);
  const button = $("consentContinueBtn");
  if (button) button.disabled = true;
  focusElement("consentHeading");
}

export function hideConsentScreen() {
  setHidden("consentScreen", true);
}

export function storeKeysConsent() {
  secureSet(CONSENT_KEY, "1");
}
