// Screenshots of the platforms card with an open channel panel, the upload
// preview and the manual post card, in both themes, for a person to look at.
// Run by hand inside the test session of scripts/test, like screenshots.mjs;
// writes PNG files under the system's temporary folder, vestral-ui-shots/.

import { screenshotPath, startUiEnvironment } from "./harness.mjs";
import { openDashboard, saveKey, waitForText } from "./dashboard_helpers.mjs";

const POST = { title: "Анонс недели", text: "Короткий текст поста", platforms: ["telegram_1", "vk_1"] };

const env = await startUiEnvironment();
try {
  await saveKey("telegram_1", "4817302965:KqPmWnZrXtBvLdHsGfJcYeNuAo", "-1001234567890");
  await saveKey("vk_1", "vk1.a.sample", "123456789");
  for (const theme of ["dark", "light"]) {
    for (const viewport of [{ width: 960, height: 720 }, { width: 390, height: 844 }]) {
      const suffix = `${theme}${viewport.width < 768 ? "-narrow" : ""}`;
      const page = await openDashboard(env, { viewport, beforeLoad: (p) => p.addInitScript((t) => localStorage.setItem("vl_theme", t), theme) });
      await waitForText(page, "#agentStatus", "✅ Активен");
      await page.click('.platform-chip[data-platform="telegram"]');
      await waitForText(page, "#instr-msg", "Ключи загружены с устройства");
      await page.waitForTimeout(600);
      await page.locator("#platformsCard").screenshot({ path: screenshotPath(`panel-${suffix}`) });

      await page.setInputFiles("#fileUpload", { name: "post.json", mimeType: "application/json", buffer: Buffer.from(JSON.stringify(POST)) });
      await page.waitForSelector("#previewCard:not([hidden])");
      await page.locator("#previewCard").screenshot({ path: screenshotPath(`preview-${suffix}`) });

      await page.click("#btnManualPost");
      await page.fill("#manualTitle", "Новость");
      await page.fill("#manualText", "Текст публикации для двух каналов");
      await page.check('#manualChannels input[value="telegram_1"]');
      await page.fill("#manualSchedule", "2030-03-04T12:10");
      await page.evaluate(() => {
        document.getElementById("manualMsg").textContent = "Ошибки — смотрите логи\n✅ telegram_1: sent\n❌ vk_1: VK API error: access denied";
      });
      await page.waitForTimeout(600);
      await page.locator("#manualPostCard").screenshot({ path: screenshotPath(`manual-${suffix}`) });
      await page.screenshot({ path: screenshotPath(`dashboard-open-${suffix}`), fullPage: true });
      await page.context().close();
    }
  }
  console.log("screenshots in", screenshotPath("x").replace(/x\.png$/, ""));
} finally {
  await env.close();
}
