// The fields' texts the back-end cannot keep, said as such through the real
// app. A page whose render process is stopped (SIGSTOP: a hung or busy
// renderer) cannot answer the end's request for its texts: the word typed
// just before the end is named as lost (exit status 1), within the end's
// 10 s, not dropped with exit 0. And a paste larger than a draft can hold
// is refused by the field with a sentence that names both sizes; the field
// keeps what it had.
import { test } from "node:test";
import assert from "node:assert/strict";
import { App, MINUTE, makeHome, saveScreenshot, waitFor } from "./lib/app.js";
import { PageDriver } from "./lib/page-driver.js";
import { renderers } from "./lib/renderer.js";
import { byLabel, fieldText, typeInto } from "./lib/fields.js";

const skip = !process.env.DISPLAY && "no display";

// The page's bound on one field (ui/src/controls/fieldBound.tsx).
const FIELD_MAX_CHARS = 5 * 1024 * 1024;

async function started(t) {
  const home = makeHome();
  const app = await App.start({ home });
  const stopped = [];
  t.after(async () => {
    // A stopped renderer outlives the program unless it is let go.
    for (const pid of stopped) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {}
    }
    await app.stop();
    home.remove();
  });
  const page = new PageDriver(app);
  await page.ready();
  await page.clickIn("nav.label", "nav.dictation");
  return { app, page, stopped };
}

test("a word typed just before the end while the page cannot answer is named as lost, exit 1, within 10 s", { skip, timeout: 2 * MINUTE }, async (t) => {
  const { app, page, stopped } = await started(t);
  await typeInto(page, "written before,");
  await waitFor("the first words in the draft", async () =>
    (await app.invoke("draft_take")).value?.dictation === "written before,");
  await typeInto(page, " typed last");
  assert.equal(await fieldText(page), "written before, typed last");
  // A call of the page after the typing: the page's note of the change went
  // before it on the same channel, so the back-end has it once this answers.
  assert.equal((await app.invoke("app_info")).ok, true);

  const [renderer] = await waitFor("the page's renderer", () => {
    const found = renderers(app);
    return found.length === 1 && found;
  });
  stopped.push(renderer);
  process.kill(renderer, "SIGSTOP");
  const began = Date.now();
  app.child.kill("SIGTERM");
  const ended = await Promise.race([app.exit, new Promise((r) => setTimeout(() => r(null), 20000))]);
  const took = Date.now() - began;
  assert.ok(ended, `the program did not end; log:\n${app.stderr}`);
  assert.deepEqual(ended, { code: 1, signal: null }, app.stderr);
  assert.ok(took < 10000, `the end took ${took} ms; log:\n${app.stderr}`);
  assert.match(app.stderr, /the page did not write its texts in time/);
  assert.match(app.stderr, /the texts typed last in the dictation and read-aloud fields are lost/);
});

test("a paste larger than a field can hold is refused with the sizes named, and the field keeps its text", { skip, timeout: 2 * MINUTE }, async (t) => {
  const { app, page } = await started(t);
  await typeInto(page, "kept as it was");
  const size = FIELD_MAX_CHARS + 1;
  const written = await app.operate("clipboard.writeText", "p".repeat(size - "kept as it was".length));
  assert.equal(written.ok, true, JSON.stringify(written));
  // Ctrl+V as the user presses it: the engine pastes what the clipboard holds.
  await page.click("the dictation field", "textarea", byLabel(page, "dictation"));
  await page.press("End");
  const paste = { key: "v", code: "KeyV", windowsVirtualKeyCode: 86, nativeVirtualKeyCode: 86, modifiers: 2 };
  await page.cdp.send("Input.dispatchKeyEvent", { type: "rawKeyDown", commands: ["paste"], ...paste });
  await page.cdp.send("Input.dispatchKeyEvent", { type: "keyUp", ...paste });

  const number = (n) => n.toLocaleString("en");
  const sentence = page
    .t("notices.fieldTooLong")
    .replace("{{size}}", number(size))
    .replace("{{max}}", number(FIELD_MAX_CHARS));
  await waitFor("the refusal", () =>
    page.evaluate(`[...document.querySelectorAll("[role=alert]")].some((a) => a.textContent === ${JSON.stringify(sentence)})`));
  assert.equal(await fieldText(page), "kept as it was");
  await saveScreenshot(app, "texts-kept-paste-refused.png");
});
