// Text typed just before an end is there after it: the user types, the
// page writes the draft, the user types on, and a few milliseconds after
// the last key the program gets SIGINT, SIGTERM or SIGHUP, or the page is
// reloaded. The page writes its texts 300 ms after the last change; these
// ends come before that, so the end itself must have the page write them.
// A render process that dies can take only the last second of typing
// with it: killed 1.5 s after the last key, the text is there too.
import { test } from "node:test";
import assert from "node:assert/strict";
import { App, MINUTE, makeHome, saveScreenshot, sleep, waitFor } from "./lib/app.js";
import { PageDriver } from "./lib/page-driver.js";
import { killRenderer, pageBack } from "./lib/renderer.js";
import { fieldShows, fieldText, typeInto } from "./lib/fields.js";

const skip = !process.env.DISPLAY && "no display";

const signalled = (signal) => async (app) => {
  app.child.kill(signal);
  assert.deepEqual(await app.exit, { code: 0, signal: null }, app.stderr);
  return App.start({ home: app.home });
};

const CASES = [
  { end: "SIGINT", afterMs: 25, next: signalled("SIGINT") },
  { end: "SIGTERM", afterMs: 200, next: signalled("SIGTERM") },
  // A closed terminal.
  { end: "SIGHUP", afterMs: 50, next: signalled("SIGHUP") },
  {
    end: "a reload",
    afterMs: 3,
    async next(app) {
      await app.cdp.send("Page.reload", {});
      app.cdp.close();
      await app.attach();
      return app;
    },
  },
  {
    end: "a renderer kill",
    afterMs: 1500,
    async next(app) {
      const old = await killRenderer(app);
      assert.equal((await pageBack(app, old)).ok, true);
      return app;
    },
  },
];

for (const { end, afterMs, next } of CASES) {
  test(`text typed ${afterMs} ms before ${end} is there after it`, { skip, timeout: 2 * MINUTE }, async (t) => {
    const home = makeHome();
    const programs = [];
    t.after(async () => {
      for (const p of programs.reverse()) await p.stop();
      home.remove();
    });
    const first = await App.start({ home });
    programs.push(first);
    const page = new PageDriver(first);
    await page.ready();
    await page.clickIn("nav.label", "nav.dictation");

    // Words the page has written already, then the ones typed just now.
    await typeInto(page, "written before,");
    await waitFor("the first words in the draft", async () =>
      (await first.invoke("draft_take")).value?.dictation === "written before,");
    await typeInto(page, " typed just before the end");
    const typed = "written before, typed just before the end";
    assert.equal(await fieldText(page), typed);
    await sleep(afterMs); // the moment is the case

    const after = await next(first);
    if (after !== first) programs.push(after);
    const nextPage = new PageDriver(after);
    await nextPage.ready();
    await fieldShows(nextPage, typed).catch(async (e) => {
      const draft = await after.invoke("draft_take");
      throw new Error(`${e.message}; the field holds ${JSON.stringify(await fieldText(nextPage))}, ` +
        `the draft ${JSON.stringify(draft)}; log:\n${first.stderr}`);
    });
    // Once, not joined to an older copy of itself.
    assert.equal(await fieldText(nextPage), typed);
    await saveScreenshot(after, `ends-texts-${end.replace(/\W+/g, "-").replace(/^-/, "")}-${afterMs}ms.png`);
  });
}
