// The page's notices as the user sees them: whether one of its alerts says
// the text of a catalogue key, and a wait for one to show or to go.
import { waitFor } from "./app.js";
import { screenMessages } from "./fields.js";

export const alerting = (page, key) =>
  page.evaluate(`[...document.querySelectorAll("[role=alert]")].some((e) => e.textContent.includes(${JSON.stringify(page.t(key))}))`);

// Waits until the notice of `key` shows (`shown`) or is gone; fails with
// what the screen says and the program's log.
export async function waitNotice(page, key, app, shown = true) {
  await waitFor(`the notice "${page.t(key)}" to ${shown ? "show" : "go"}`, async () => (await alerting(page, key)) === shown).catch(
    async (e) => {
      throw new Error(`${e.message}; the screen says ${JSON.stringify(await screenMessages(page))}; log:\n${app.stderr}`);
    },
  );
}
