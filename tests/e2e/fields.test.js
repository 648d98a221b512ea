// The two text fields at their edges, through the real app. A draft longer
// than a field's bound (the back-end keeps drafts far larger) comes back into
// the field, and the user can still shorten it: a deletion is taken, and
// the shorter text is written and comes back at the next start. And a text
// holding an unpaired UTF-16 surrogate, which the field takes from its own
// input event, is written like any other (the surrogate as U+FFFD) instead
// of stopping every write of the texts.
import { test } from "node:test";
import assert from "node:assert/strict";
import { MINUTE, homeForTest, waitFor } from "./lib/app.js";
import { PageDriver } from "./lib/page-driver.js";
import { killRenderer, pageBack } from "./lib/renderer.js";
import { byLabel, fieldShows, fieldText, screenMessages } from "./lib/fields.js";

const skip = !process.env.DISPLAY && "no display";

// The page's bound on one field (ui/src/controls/fieldBound.tsx).
const FIELD_MAX_CHARS = 5 * 1024 * 1024;
const OVER = FIELD_MAX_CHARS + 28;

const dictationField = (page) => `[...document.querySelectorAll("textarea")].find(${byLabel(page, "dictation")})`;
const fieldLength = (page) => page.evaluate(`${dictationField(page)}?.value.length ?? null`);
// The draft's dictation text, measured in the page: five megabytes need not
// cross the DevTools connection on every look.
const draftLength = (app) =>
  app.cdp.evaluate(`window.__talvio.invoke("draft_take").then((d) => d?.dictation?.length ?? null)`);
const refusalShown = (page) =>
  page.evaluate(`[...document.querySelectorAll("[role=alert]")].some((a) => a.textContent.includes("too long for this field"))`);

async function ready(app) {
  const page = new PageDriver(app);
  await page.ready();
  await page.clickIn("nav.label", "nav.dictation");
  return page;
}

test("a restored draft longer than the field's bound is edited down by a deletion, written and restored", { skip, timeout: 3 * MINUTE }, async (t) => {
  const { start } = homeForTest(t);
  const first = await start();
  // Written as an earlier page of this program can write it: the back-end
  // keeps texts of up to 64 MiB.
  const written = await first.cdp.evaluate(`window.__talvio.invoke("draft_save", {
    draft: { dictation: "a".repeat(${OVER - 4}) + " end", speech: "" },
  }).then(() => true, (e) => JSON.stringify(e))`);
  assert.equal(written, true);
  // The page's process ends before it wrote anything of its own: the page
  // the shell loads again takes the draft back.
  const old = await killRenderer(first);
  assert.equal((await pageBack(first, old)).ok, true);
  let page = await ready(first);
  await waitFor("the draft in the field", async () => (await fieldLength(page)) === OVER);

  await page.click("the dictation field", "textarea", byLabel(page, "dictation"));
  // The caret at the text's end (End goes to the end of the wrapped line).
  assert.equal(await page.evaluate(`(() => { const el = ${dictationField(page)}; el.setSelectionRange(el.value.length, el.value.length); return true; })()`), true);
  await page.press("Backspace");
  await waitFor("the deletion taken", async () => (await fieldLength(page)) === OVER - 1).catch(async (e) => {
    throw new Error(`${e.message}; the page shows ${JSON.stringify(await screenMessages(page))}`);
  });
  assert.equal(await page.evaluate(`${dictationField(page)}.value.endsWith(" en")`), true);
  assert.equal(await refusalShown(page), false);
  await waitFor("the shorter text written", async () => (await draftLength(first)) === OVER - 1);
  first.child.kill("SIGTERM");
  assert.deepEqual(await first.exit, { code: 0, signal: null }, first.stderr);

  // After a restart it is past the bound again, and a selection deleted goes.
  const second = await start();
  page = await ready(second);
  await waitFor("the draft in the field after the restart", async () => (await fieldLength(page)) === OVER - 1);
  await page.click("the dictation field", "textarea", byLabel(page, "dictation"));
  assert.equal(await page.evaluate(`(${dictationField(page)}.setSelectionRange(0, 10), true)`), true);
  await page.press("Delete");
  await waitFor("the selection deleted", async () => (await fieldLength(page)) === OVER - 11);
  assert.equal(await refusalShown(page), false);
  // Growth stays refused, with the sentence that names the sizes.
  await page.typeText("x");
  await waitFor("the refusal", () => refusalShown(page));
  assert.equal(await fieldLength(page), OVER - 11);
  await waitFor("the shorter text written", async () => (await draftLength(second)) === OVER - 11);
});

test("a field set to a text with a lone surrogate is written, and comes back at the next start", { skip, timeout: 3 * MINUTE }, async (t) => {
  const { start } = homeForTest(t);
  const first = await start();
  let page = await ready(first);
  const typed = "before \ud800 after";
  // The field's own input event, as an input method or a script can send it.
  assert.equal(
    await page.evaluate(`(() => {
      const el = ${dictationField(page)};
      el.focus();
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(el, ${JSON.stringify(typed)});
      el.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertText" }));
      return el.value === ${JSON.stringify(typed)};
    })()`),
    true,
  );
  const kept = "before \ufffd after";
  await waitFor("the text written", async () => (await first.invoke("draft_take")).value?.dictation === kept).catch(async (e) => {
    throw new Error(`${e.message}; the page shows ${JSON.stringify(await screenMessages(page))}; log:\n${first.stderr}`);
  });
  assert.deepEqual(await screenMessages(page), []);
  first.child.kill("SIGTERM");
  assert.deepEqual(await first.exit, { code: 0, signal: null }, first.stderr);
  assert.doesNotMatch(first.stderr, /invalid args|lost/);

  const second = await start();
  page = await ready(second);
  await fieldShows(page, kept);
  assert.equal(await fieldText(page), kept);
});
