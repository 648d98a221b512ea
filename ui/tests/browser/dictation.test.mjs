// The main road in Chromium: the shortcut records, the transcript lands at
// the caret, the record button shows the phase.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { browserSession, emitToPage, sectionInPlace } from "./harness.mjs";

const session = browserSession();

describe("dictation", () => {
  it("shortcut from Settings: Dictation comes forward, records, and the transcript lands at the caret", async () => {
    const { page, problems, close } = await session.open({
      settings: { dataProcessingConsent: true },
      answers: {
        audio_devices: [{ id: "mic", name: "Test Mic", isDefault: true }],
        recording_start: null,
        recording_stop: { id: 1, seconds: 2 },
        dictation_send: { kind: "transcribed", text: " there " },
        ai_summary: null,
      },
    });
    const field = page.getByRole("textbox", { name: "Dictated text" });
    await field.fill("Hello world");
    await field.evaluate((el) => el.setSelectionRange(5, 5));
    await page.keyboard.press("Control+Comma");
    await page.waitForSelector('[data-section="settings"]');
    // The shortcut may come while the dictation screen is still fading out,
    // showing the recording already: the layout brings Dictation forward
    // once Settings has arrived. What the user waits for is the dictation
    // screen back in place, recording.
    await emitToPage(page, "dictation://toggle");
    const dictation = await sectionInPlace(page, "dictation");
    await dictation.getByRole("button", { name: "Stop" }).waitFor();
    assert.equal(await page.evaluate(() => document.querySelector("[data-section]").dataset.section), "dictation");
    await emitToPage(page, "recording://level", 1);
    await page.waitForFunction(() => document.querySelector(".record-button").style.boxShadow.includes("15px"));
    await page.evaluate(() => window.__fake.emit("dictation://toggle"));
    await page.waitForFunction(() => document.querySelector("textarea").value === "Hello there world");
    assert.deepEqual(await field.evaluate((el) => [el.selectionStart, el.selectionEnd]), [11, 11]);
    assert.equal(await page.getByRole("combobox", { name: "Microphone" }).getAttribute("title"), "Records with Test Mic");
    assert.deepEqual(problems, []);
    await close();
  });
});
