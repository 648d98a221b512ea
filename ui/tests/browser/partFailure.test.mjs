// A part of the page whose chunk cannot be fetched, in Chromium: the notice
// in the interface language stands in its place, the rest of the window
// keeps working, and its button loads the page afresh, which then finds
// the chunk.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { browserSession } from "./harness.mjs";

const session = browserSession();

const catalogue = (language) =>
  JSON.parse(readFileSync(resolve(import.meta.dirname, `../../src/i18n/locales/${language}.json`), "utf8"));

const NOTICE = {
  en: ["This part of Talvio could not be loaded.", "Load Talvio again"],
  de: ["Dieser Teil von Talvio ließ sich nicht laden.", "Talvio neu laden"],
  es: ["No se pudo cargar esta parte de Talvio.", "Volver a cargar Talvio"],
};

// The chunk, the interface language, how the part is opened and what shows
// once it is there.
const CASES = [
  ["SettingsScreen", "en", (page, t) => section(page, t, "settings"), (page) => page.locator("[data-pane]")],
  ["HistoryScreen", "de", (page, t) => section(page, t, "history"), (page, t) => page.getByRole("heading", { name: t.history.title })],
  ["ReadAloudScreen", "es", (page, t) => section(page, t, "speech"), (page) => page.locator(".read-button")],
  ["AiActionsPanel", "en", (page, t) => page.getByRole("button", { name: t.ai.title }).click(),
    (page, t) => page.getByRole("heading", { name: t.ai.title })],
];

function section(page, t, name) {
  return page.locator(`nav[aria-label="${t.nav.label}"]`).getByRole("button", { name: t.nav[name] }).click();
}

describe("a part whose chunk does not load", () => {
  for (const [chunk, language, open, shown] of CASES) {
    it(`${chunk} (${language}): the notice, the rest of the page, and a reload that brings the part`, async () => {
      const t = catalogue(language);
      const [message, reload] = NOTICE[language];
      const block = `**/assets/${chunk}-*.js`;
      const { page, close } = await session.open({ settings: { uiLanguage: language }, block: [block] });
      await page.waitForSelector("header");
      await open(page, t);
      const notice = page.getByRole("alert").filter({ hasText: message });
      await notice.waitFor();
      assert.equal(await shown(page, t).count(), 0);

      // The title bar still works: another section and the dictation field
      // are a click away, and the field takes text.
      // Each section on screen before the next click: a click during the
      // fade brings the screen that is fading out back as it was (with the
      // AI panel still open, which the next click on its button would close).
      if (chunk === "AiActionsPanel") {
        await section(page, t, "speech");
        await page.locator(".read-button").waitFor();
      }
      await section(page, t, "dictation");
      const field = page.getByRole("textbox", { name: t.dictation.textLabel });
      await field.fill("still here");
      assert.equal(await field.inputValue(), "still here");
      assert.equal(await page.locator("header").isVisible(), true);

      // Opened again, the part shows the notice again. Once the chunk can
      // be had, the button loads the page afresh and the part shows (the
      // app's engine keeps a failed module for the life of the document).
      await open(page, t);
      await notice.waitFor();
      await page.unroute(block);
      await Promise.all([page.waitForEvent("load"), page.getByRole("button", { name: reload }).click()]);
      await page.waitForSelector("header");
      await open(page, t);
      await shown(page, t).first().waitFor();
      assert.equal(await page.getByText(message).count(), 0);
      await close();
    });
  }
});
