// The page's two text fields and its Record/Stop button, driven the way a
// user does, and the moments the ends tests cut in at: the instant a text
// lands in a field, seen from inside the page.
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { waitFor } from "./app.js";

const run = promisify(execFile);

// The text field of a section ("dictation", "speech"), found by its label:
// while the sections fade into each other both fields are in the page.
export const byLabel = (page, section) =>
  `(el) => el.labels?.[0]?.textContent === ${JSON.stringify(page.t(`${section}.textLabel`))}`;
const field = (page, section) => `[...document.querySelectorAll("textarea")].find(${byLabel(page, section)})`;

export const fieldText = (page, section = "dictation") => page.evaluate(`${field(page, section)}?.value ?? null`);

// Resolves as soon as the field's text includes `text`, checked from inside
// the page on every turn of its event loop, so that an end that follows
// starts a known few milliseconds after the text appeared.
export function fieldGets(page, text, section = "dictation", limitMs = 60000) {
  return page.evaluate(`new Promise((done, fail) => {
    const until = Date.now() + ${limitMs};
    const look = () => {
      const value = ${field(page, section)}?.value ?? "";
      if (value.includes(${JSON.stringify(text)})) return done(true);
      if (Date.now() > until) return fail(new Error("the field never held the text; it holds " + JSON.stringify(value)));
      setTimeout(look, 0);
    };
    look();
  })`);
}

// Waits until the page's field shows `text` (a restored draft).
export function fieldShows(page, text, section = "dictation") {
  return waitFor(`the ${section} field to hold ${JSON.stringify(text)}`, async () =>
    ((await fieldText(page, section)) ?? "").includes(text));
}

// Puts the caret at the end of the field and types `text` as the user does.
export async function typeInto(page, text, section = "dictation") {
  await page.click(`the ${section} field`, "textarea", byLabel(page, section));
  await page.press("End");
  await page.typeText(text);
}

// Whether the page shows a running recording (its Stop button).
export const showsRecording = (page) =>
  page.evaluate(`document.querySelector('[aria-label=${JSON.stringify(page.t("dictation.stop"))}]') !== null`);

// A recording through the page's own Record button, with `wav` played into
// the test microphone once it runs; left running (the Stop is the caller's).
export async function recordThroughPage(page, wav) {
  await page.clickLabelled(page.t("dictation.record"));
  await waitFor("the recording to run", () => showsRecording(page));
  const playing = run("paplay", ["--device=mic_feed", wav]);
  await waitFor("the level meter to move", () => page.evaluate(`(document.querySelector("meter")?.value ?? 0) > 0`));
  await playing;
}

// The texts the page's alerts and live regions show, for failure messages.
export const screenMessages = (page) =>
  page.evaluate(`[...document.querySelectorAll("[aria-live], [role=alert]")].map((e) => e.textContent).filter(Boolean)`);
