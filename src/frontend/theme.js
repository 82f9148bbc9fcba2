// The light, dark or system theme: the choice kept in local storage, the
// palette on the root element, the toggles' labels and the system's changes.

import { $, on, setText } from "./dom.js";

const THEME_KEY = "vl_theme";
const THEME_PREFS = ["system", "light", "dark"];
const THEME_COLORS = { light: "#f3faf6", dark: "#0a1a1a" };
const THEME_LABELS = { system: "Тема: системная", light: "Тема: светлая", dark: "Тема: тёмная" };
const NEXT_THEME = { system: "light", light: "dark", dark: "system" };
const LIGHT_SCHEME_QUERY = "(prefers-color-scheme: light)";

export function getThemePref() {
  try {
    const stored = localStorage.getItem(THEME_KEY);
    if (THEME_PREFS.includes(stored)) return stored;
  } catch {
    // Falls back to the system preference.
  }
  return "system";
}

function resolveTheme(pref) {
  if (pref === "light" || pref === "dark") return pref;
  try {
    return window.matchMedia(LIGHT_SCHEME_QUERY).matches ? "light" : "dark";
  } catch {
    return "dark";
  }
}

export function applyTheme(pref) {
  const chosen = THEME_PREFS.includes(pref) ? pref : getThemePref();
  const resolved = resolveTheme(chosen);
  const root = document.documentElement;
  root.setAttribute("data-theme", resolved);
  root.setAttribute("data-theme-pref", chosen);
  try {
    localStorage.setItem(THEME_KEY, chosen);
  } catch {
    // The theme still applies for this page.
  }
  const meta = $("metaThemeColor");
  if (meta) meta.setAttribute("content", THEME_COLORS[resolved]);
  setText("themeToggle", THEME_LABELS[chosen]);
  setText("themeToggleLogin", THEME_LABELS[chosen]);
}

function currentThemePref() {
  const pref = document.documentElement.getAttribute("data-theme-pref");
  return THEME_PREFS.includes(pref) ? pref : getThemePref();
}

function toggleTheme() {
  applyTheme(NEXT_THEME[currentThemePref()]);
}

export function watchSystemTheme() {
  try {
    window.matchMedia(LIGHT_SCHEME_QUERY).addEventListener("change", () => {
      if (currentThemePref() === "system") applyTheme("system");
    });
  } catch {
    // Without the query the page keeps the theme it has.
  }
}

export function bindThemeControls() {
  on("themeToggle", "click", toggleTheme);
  on("themeToggleLogin", "click", toggleTheme);
}
