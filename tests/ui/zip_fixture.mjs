// ZIP uploads shared by the browser tests and the window tests: the archives,
// the post each should show in the preview, and a page script that hands a
// file to the upload field the way the file chooser does, for drivers that
// can only run scripts (WebDriver) as well as for playwright.

import JSZip from "jszip";
import { mkdtempSync, writeFileSync } from "node:fs";
import zlib from "node:zlib";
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

// A ZIP archive of one deflated entry, written field by field, so that its
// directory may declare a size other than the entry's real one.
// entry: { name, deflated (raw deflate data), size (the real size), crc, declaredSize }
export function zipOfOneEntry(entry) {
  const name = Buffer.from(entry.name, "utf8");
  const declared = entry.declaredSize ?? entry.size;
  const UTF8_NAME = 0x0800;
  const DEFLATE = 8;
  const JAN_1_1980 = 0x21;
  const local = Buffer.alloc(30);
  local.writeUInt32LE(0x04034b50, 0);
  local.writeUInt16LE(20, 4);
  local.writeUInt16LE(UTF8_NAME, 6);
  local.writeUInt16LE(DEFLATE, 8);
  local.writeUInt16LE(JAN_1_1980, 12);
  local.writeUInt32LE(entry.crc, 14);
  local.writeUInt32LE(entry.deflated.length, 18);
  local.writeUInt32LE(declared, 22);
  local.writeUInt16LE(name.length, 26);
  const central = Buffer.alloc(46);
  central.writeUInt32LE(0x02014b50, 0);
  central.writeUInt16LE(20, 4);
  central.writeUInt16LE(20, 6);
  central.writeUInt16LE(UTF8_NAME, 8);
  central.writeUInt16LE(DEFLATE, 10);
  central.writeUInt16LE(JAN_1_1980, 14);
  central.writeUInt32LE(entry.crc, 16);
  central.writeUInt32LE(entry.deflated.length, 20);
  central.writeUInt32LE(declared, 24);
  central.writeUInt16LE(name.length, 28);
  const directoryOffset = local.length + name.length + entry.deflated.length;
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(1, 8);
  end.writeUInt16LE(1, 10);
  end.writeUInt32LE(central.length + name.length, 12);
  end.writeUInt32LE(directoryOffset, 16);
  return Buffer.concat([local, name, entry.deflated, central, name, end]);
}

const ZERO_BLOCK_BYTES = 16 * 1024 * 1024;

// `blocks` times 16 MiB of zeros as one deflated entry. Each block is
// compressed once and repeated: a full flush ends it on a byte boundary with
// no reference to what came before, so the copies join into one valid stream.
export function zeroEntry(name, blocks, declaredSize) {
  const zeros = Buffer.alloc(ZERO_BLOCK_BYTES);
  const block = zlib.deflateRawSync(zeros, { level: 9, finishFlush: zlib.constants.Z_FULL_FLUSH });
  let crc = 0;
  for (let i = 0; i < blocks; i += 1) crc = zlib.crc32(zeros, crc);
  const deflated = Buffer.concat([...Array(blocks).fill(block), zlib.deflateRawSync(Buffer.alloc(0))]);
  return { name, deflated, size: blocks * ZERO_BLOCK_BYTES, crc, declaredSize };
}

// A 1.5 MB archive whose one JSON entry inflates to 1.5 GiB.
export function zipBomb(name = "bomb.json") {
  return zipOfOneEntry(zeroEntry(name, 96));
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
