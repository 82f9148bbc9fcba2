// The page's elements (found by id, filled, shown and hidden), the text that
// goes into its markup, and its links: to the service's pages and out of the page.

import { SITE_BASE } from "./config.js";

export const $ = (id) => document.getElementById(id);

export function on(id, event, handler) {
  const element = $(id);
  if (element) element.addEventListener(event, handler);
}

// Writes only a text that differs, so a live line that is filled again with
// what it says is not read out again.
export function setText(id, text) {
  const element = $(id);
  if (element && element.textContent !== text) element.textContent = text;
}

// A message line read out when it changes: an error as an alert, progress or
// a result as a status.
export function setLiveMessage(target, text, isError = false) {
  const element = typeof target === "string" ? $(target) : target;
  if (!element) return;
  element.setAttribute("role", isError ? "alert" : "status");
  element.textContent = text;
}

// Marks the fields that an error line is about, and clears the mark of the others.
export function markInvalid(fields, invalid) {
  for (const field of fields) {
    const element = typeof field === "string" ? $(field) : field;
    if (!element) continue;
    if (invalid) element.setAttribute("aria-invalid", "true");
    else element.removeAttribute("aria-invalid");
  }
}

// Moves the keyboard focus to what an action opened, or back to what opened
// it. `scroll` false keeps the view where the action's own scrolling takes it.
export function focusElement(target, { scroll = true } = {}) {
  const element = typeof target === "string" ? $(target) : target;
  if (element && typeof element.focus === "function") element.focus({ preventScroll: !scroll });
}

// Whether the keyboard focus is inside the element (or lost to the page's body).
export function holdsFocus(element) {
  const active = document.activeElement;
  return Boolean(element) && (active === null || active === document.body || element.contains(active));
}

export function setHidden(id, hidden) {
  const element = $(id);
  if (element) element.hidden = hidden;
}

export function escapeHtml(value) {
  return String(value ?? "")
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;");
}

export function siteHostName() {
  try {
    return new URL(SITE_BASE).hostname;
  } catch {
    return SITE_BASE;
  }
}

// Addresses of the service's pages come from config.js, so a build for
// another service never shows a mixed set.
export function fillSiteLinks() {
  document.querySelectorAll("[data-site-path]").forEach((link) => {
    link.setAttribute("href", SITE_BASE + link.dataset.sitePath);
  });
  document.querySelectorAll(".site-host").forEach((element) => {
    element.textContent = siteHostName();
  });
}

export function openExternalUrl(url) {
  const address = String(url ?? "").trim();
  if (!address) return;
  let opened = null;
  try {
    opened = window.open(address, "_blank");
  } catch {
    opened = null;
  }
  if (opened) {
    // The page's referrer policy already keeps the referrer back.
    try {
      opened.opener = null;
    } catch {
      // A window of another origin may refuse the write; it has no opener to use then.
    }
    return;
  }
  const link = document.createElement("a");
  link.href = address;
  link.target = "_blank";
  link.rel = "noopener noreferrer";
  document.body.appendChild(link);
  link.click();
  link.remove();
}

export function bindExternalLinks(root) {
  if (!root) return;
  root.querySelectorAll('a[data-external="1"]').forEach((link) => {
    if (link.dataset.externalBound === "1") return;
    link.dataset.externalBound = "1";
    link.addEventListener("click", (event) => {
      event.preventDefault();
      openExternalUrl(link.getAttribute("href"));
    });
  });
}
