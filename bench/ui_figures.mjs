// Measures, in Chromium against vestral-agent, how long the page takes to
// answer three heavy actions (run through bench/ui_figures.sh). Each time is
// taken inside the page, from the event of the user's action to the frame
// after the page has shown its answer, so the driver's own transfer of the
// file does not count. Prints a Markdown table row per figure: the median of
// the runs, then all of them.

import { rmSync } from "node:fs";
import { dirname } from "node:path";

import { startUiEnvironment } from "../tests/ui/harness.mjs";
import { openDashboard } from "../tests/ui/dashboard_helpers.mjs";
import { writeTempFile, zipBomb } from "../tests/ui/zip_fixture.mjs";

const RUNS = Number(process.env.BENCH_UI_RUNS ?? 5);

// Runs in the page: starts the clock at the first `event` on `selector` and
// stops it at the frame after check() first holds (checked on every change
// of the document) or after an alert.
function armTimer([selector, event, check]) {
  const done = new Function(`return (${check})`)();
  window.__elapsed = new Promise((resolve) => {
    let started = null;
    const finish = () => requestAnimationFrame(() => resolve(performance.now() - started));
    document.addEventListener(event, (e) => {
      if (started === null && e.target.matches(selector)) started = performance.now();
    }, true);
    window.alert = () => finish();
    new MutationObserver((records, observer) => {
      if (started !== null && done()) {
        observer.disconnect();
        finish();
      }
    }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  });
}

async function measure(env, { selector, event, check, act }) {
  const times = [];
  for (let run = 0; run < RUNS; run += 1) {
    const page = await openDashboard(env);
    await page.evaluate(armTimer, [selector, event, check.toString()]);
    await act(page);
    times.push(await page.evaluate(() => window.__elapsed));
    await page.context().close();
  }
  return times;
}

function row(name, times, target) {
  const sorted = [...times].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  const all = times.map((t) => t.toFixed(0)).join(", ");
  console.log(`| ${name} | median ${median.toFixed(0)} ms (${all}) | ${target} |`);
}

function withTempFile(name, bytes, use) {
  const path = writeTempFile(name, bytes);
  return use(path).finally(() => rmSync(dirname(path), { recursive: true, force: true }));
}

const env = await startUiEnvironment();
try {
  const big = JSON.stringify({
    title: "Большой", media: ["data:image/png;base64," + "A".repeat(2 * 1024 * 1024)],
    text: "word ".repeat(5600 * 1000), platforms: ["telegram"],
  });
  const previewTimes = await withTempFile("big.json", Buffer.from(big), (path) => measure(env, {
    selector: "#fileUpload", event: "change",
    check: () => !document.getElementById("previewCard").hidden,
    act: (page) => page.setInputFiles("#fileUpload", path),
  }));
  row(`preview of a ${(big.length / 1e6).toFixed(0)} MB JSON upload`, previewTimes, "under 1 s");

  const bomb = zipBomb();
  const bombTimes = await withTempFile("bomb.zip", bomb, (path) => measure(env, {
    selector: "#fileUpload", event: "change",
    check: () => false,
    act: (page) => page.setInputFiles("#fileUpload", path),
  }));
  row(`refusal of a ${(bomb.length / 1e6).toFixed(1)} MB ZIP holding 1.5 GiB`, bombTimes, "under 1 s");

  const picture = Buffer.alloc(20 * 1024 * 1024);
  for (const [name, file] of [["no picture", null], ["a 20 MiB picture", picture]]) {
    const click = (path) => measure(env, {
      selector: "#btnManualPublishNow", event: "click",
      check: () => document.getElementById("manualMsg").textContent === "Отправляю…",
      act: async (page) => {
        await page.click("#btnManualPost");
        await page.fill("#manualText", "Замер");
        await page.check('#manualChannels input[value="telegram_1"]');
        if (path) await page.setInputFiles("#manualImage", path);
        await page.click("#btnManualPublishNow");
      },
    });
    const times = file ? await withTempFile("picture.png", file, click) : await click(null);
    row(`click on "🚀 Опубликовать сейчас" to "Отправляю…", ${name}`, times, "under 100 ms");
  }
} finally {
  await env.close();
}
