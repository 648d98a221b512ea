// The consent dialog as a real modal dialog in Chromium.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { browserSession, emitToPage } from "./harness.mjs";

const session = browserSession();

async function askConsent() {
  const opened = await session.open({
    answers: {
      recording_start: null,
      recording_stop: { id: 1, seconds: 2 },
      dictation_send: { sequence: [{ kind: "needsConsent" }, { kind: "held" }] },
      consent_set: { dataProcessingConsent: false },
    },
  });
  const { page } = opened;
  await page.waitForSelector("[data-section]");
  await emitToPage(page, "dictation://toggle");
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.command === "recording_start"));
  await page.evaluate(() => window.__fake.emit("dictation://toggle"));
  await page.waitForSelector("dialog[open]");
  return opened;
}

describe("consent dialog", () => {
  it("opens modally with the focus on Don't send; the page behind is inert", async () => {
    const { page, problems, close } = await askConsent();
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Don't send");
    assert.equal(await page.evaluate(() => document.querySelector("dialog").matches(":modal")), true);
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Allow");
    // a click on the title bar does not reach it
    await page.mouse.click(200, 22);
    assert.equal(await page.evaluate(() => document.querySelector("[data-section]").dataset.section), "dictation");
    const box = await page.locator("dialog").boundingBox();
    assert.equal(Math.round(box.width), 360);
    assert.deepEqual(problems, []);
    await close();
  });

  it("Escape answers Don't send and the dialog closes", async () => {
    const { page, close } = await askConsent();
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.command === "consent_set"));
    const args = await page.evaluate(() => window.__fake.calls.find((c) => c.command === "consent_set").args);
    assert.deepEqual(args, { consent: false });
    await page.waitForSelector("dialog:not([open])", { state: "attached" });
    await close();
  });
});
