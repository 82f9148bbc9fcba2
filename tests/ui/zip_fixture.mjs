// ZIP uploads shared by the browser tests and the window tests: the archives,
// the post each should show in the preview, and a page script that hands a
// file to the upload field the way the file chooser does, for drivers that
// can only run scripts (WebDriver) as well as for playwright.

import JSZip from "jszip";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

// The post inside the archive: its JSON entry is the archive's second entry,
// after a folder, and its name ends in ".JSON" written in capitals.
export const ZIP_POST = { title: "Пост из архива", text: "Текст из ZIP", platforms: ["website_1"] };

// The archive's entries in their order inside the file.
export async function zipWithPost() {
  const zip = new JSZip();
  zip.folder("bundle");
  zip.file("bundle/POST.JSON", JSON.stringify(ZIP_POST));
  zip.file("bundle/later.json", JSON.stringify({ title: "Не этот" }));
  zip.file("bundle/cover.txt", "не JSON");
  return zip.generateAsync({ type: "nodebuffer" });
}

export async function zipWithoutJson() {
  const zip = new JSZip();
  zip.folder("media");
  zip.file("media/readme.txt", "no post here");
  zip.file("media/post.json.bak", "{}");
  return zip.generateAsync({ type: "nodebuffer" });
}

// The text the preview shows for a parsed post.
export function previewText(value) {
  return JSON.stringify(value, null, 2);
}

// Writes bytes to a fresh temporary file named `name` and returns its path.
export function writeTempFile(name, bytes) {
  const dir = mkdtempSync(join(tmpdir(), "vestral-upload-"));
  const path = join(dir, name);
  writeFileSync(path, bytes);
  return path;
}

// Runs in the page with (base64, name, type): puts the file into the upload
// field and fires its change event.
export function uploadInPage(base64, name, type) {
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  const transfer = new DataTransfer();
  transfer.items.add(new File([bytes], name, { type }));
  const input = document.getElementById("fileUpload");
  input.files = transfer.files;
  input.dispatchEvent(new Event("change", { bubbles: true }));
}

// The same as a script body for WebDriver's execute (arguments: base64, name, type).
export const UPLOAD_IN_PAGE_SCRIPT = `(${uploadInPage.toString()})(...arguments);`;
