// The page as the agent serves it from src/frontend: its files arrive with
// the right types and a fresh browser lands on the consent screen without a
// request leaving 127.0.0.1.

import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { startUiEnvironment, AGENT_URL } from "./harness.mjs";

let env;
before(async () => { env = await startUiEnvironment(); });
afterEach(async () => { await env.checkPages(); });
after(async () => { await env?.close(); });

test("the agent serves the page's files with their content types", async () => {
  const cases = [
    ["/", "text/html"],
    ["/app.js", "javascript"],
    ["/config.js", "javascript"],
    ["/security_service.js", "javascript"],
    ["/styles.css", "text/css"],
    ["/assets/icons/light_bird.png", "image/png"],
  ];
  for (const [path, type] of cases) {
    const res = await fetch(AGENT_URL + path);
    assert.equal(res.status, 200, path);
    assert.match(res.headers.get("content-type") ?? "", new RegExp(type), path);
  }
});

test("a fresh browser sees the consent screen only", async () => {
  const page = await env.openPage();
  await page.locator("#consentScreen").waitFor({ state: "visible" });
  assert.equal(await page.title(), "Vestral");
  assert.equal(await page.locator("#loginScreen").isVisible(), false);
  assert.equal(await page.locator("#mainScreen").isVisible(), false);
});
