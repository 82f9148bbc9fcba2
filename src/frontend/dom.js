// The page's elements (found by id, filled, shown and hidden), the text that
// goes into its markup, and its links: to the service's pages and out of the page.

import { SITE_BASE } from "./config.js";

export const $ = (id) => document.getElementById(id);

export function on(id, event, handler) {
  const element = $(id);
  if (element) element.addEventListener(event, handler);
}

export function setText(id, text) {
  const element = $(id);
  if (element) element.textContent = text;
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
