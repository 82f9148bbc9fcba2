// What the page keeps in local storage, and its login marker, which is kept
// there encrypted under the page's own key (security_service.js).

import SecurityService from "./security_service.js";

export function secureGet(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function secureSet(key, value) {
  try {
    localStorage.setItem(key, value == null ? "" : String(value));
  } catch {
    // Storage may be full or switched off; the page goes on without it.
  }
}

export function secureRemove(key) {
  try {
    localStorage.removeItem(key);
  } catch {
    // As for secureSet.
  }
}

export async function getAuthTokenSecure() {
  try {
    const stored = secureGet("auth_token");
    if (!stored) return "";
    return (await SecurityService.decryptToken(stored)) || "";
  } catch {
    return "";
  }
}

export async function setAuthTokenSecure(value) {
  secureSet("auth_token", await SecurityService.encryptToken(value ?? ""));
}
