// A transcript that has just landed survives the end that follows: the
// page's own Record and Stop, the fake provider's text in the field, and a
// few milliseconds later the program is ended (SIGTERM, the relaunch after
// an update), the page's render process is killed, or the page is
// reloaded. After the next start, or on the next page, the text is in the
// field or its recording is listed under History: never neither, and the
// recording never twice. While the page lives through the end (all but
// the renderer kill) it writes its texts first, so the text must be in the
// field.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { App, MINUTE, endProcess, makeHome, saveScreenshot, sleep, successorOf } from "./lib/app.js";
import { PageDriver, fakeProviderBinary, startFakeProvider } from "./lib/page-driver.js";
import { killRenderer, pageBack, reloadPage } from "./lib/renderer.js";
import { fieldGets, fieldShows, recordThroughPage, screenMessages } from "./lib/fields.js";

const tone = process.env.TALVIO_TEST_TONE_WAV;
const FAKE_TEXT = "hello from the fake provider";
const skip =
  (!process.env.DISPLAY && "no display") ||
  (!tone && "no test sound (scripts/env/pulse.sh)") ||
  (!process.env.TALVIO_TEST_KEYRING && "no test keyring (scripts/env/keyring.sh)") ||
  (!existsSync(fakeProviderBinary) && "the fake provider is not built");

// Each end leaves the app with a page to look at: the next program's, or
// the same program's next page (`ended` takes the clean-up of a program
// the test did not start itself).
const ENDS = {
  SIGTERM: {
    pageLives: true,
    async end(app, env) {
      app.child.kill("SIGTERM");
      assert.deepEqual(await app.exit, { code: 0, signal: null }, app.stderr);
      return App.start({ home: app.home, env });
    },
  },
  "the relaunch after an update": {
    pageLives: true,
    async end(app, env, ended) {
      // Not awaited: the program may be gone before DevTools answers.
      app.cdp.evaluate("(window.__talvio.process.relaunch(), true)").catch(() => {});
      assert.deepEqual(await app.exit, { code: 0, signal: null }, app.stderr);
      const pid = await successorOf(app);
      const next = await App.attachTo(app.port, app.home, pid);
      ended.push(async () => {
        await next.invoke("key_delete", { group: "mistral" });
        next.cdp.close();
        await endProcess(pid);
      });
      return next;
    },
  },
  "a renderer kill": {
    pageLives: false,
    async end(app) {
      // The renderer is known before the moment, so the kill is one call.
      const old = await killRenderer(app);
      assert.equal((await pageBack(app, old)).ok, true);
      return app;
    },
  },
  "a reload": {
    pageLives: true,
    async end(app) {
      // The test talks to the next document only: reached too early, the
      // one being left answers its first look and is gone for the second.
      await reloadPage(app);
      return app;
    },
  },
};

// The moments after the text appears, in milliseconds, both before the
// page's own write of the draft (300 ms after a change) would start.
const DELAYS = [30, 150];

for (const [name, how] of Object.entries(ENDS)) {
  for (const delay of DELAYS) {
    test(`a transcript ${delay} ms old survives ${name}`, { skip, timeout: 2 * MINUTE }, async (t) => {
      const provider = startFakeProvider(join(process.env.TALVIO_TEST_HOME ?? "/tmp", `fake-provider-ends-${process.pid}.jsonl`));
      t.after(() => provider.child.kill("SIGTERM"));
      const env = { TALVIO_PROVIDER_URLS: JSON.stringify({ mistral: `http://127.0.0.1:${await provider.port}/v1` }) };
      const home = makeHome();
      const programs = [];
      const ended = [];
      t.after(async () => {
        for (const end of ended) await end();
        await cleanKey(programs);
        for (const p of programs.reverse()) await p.stop();
        home.remove();
      });
      const first = await App.start({ home, env });
      programs.push(first);
      assert.equal((await first.invoke("key_save", { group: "mistral", key: "e2e-mistral-key" })).ok, true);
      assert.equal((await first.invoke("consent_set", { consent: true })).ok, true);

      const page = new PageDriver(first);
      await page.ready();
      await page.clickIn("nav.label", "nav.dictation");
      await recordThroughPage(page, tone);
      await page.clickLabelled(page.t("dictation.stop"));
      await fieldGets(page, FAKE_TEXT);
      await sleep(delay); // the moment is the case
      const after = await how.end(first, env, ended);
      // A program of the test's own (the next start) is stopped with the rest.
      if (after !== first && !ended.length) programs.push(after);

      const next = new PageDriver(after);
      await next.ready();
      // The list waits for a wind-up still writing; the draft is read as the
      // next page reads it (without taking it away).
      const listed = await after.invoke("unsent_list");
      assert.equal(listed.ok, true, JSON.stringify(listed));
      const draft = await after.invoke("draft_take");
      assert.equal(draft.ok, true, JSON.stringify(draft));
      const inDraft = (draft.value?.dictation ?? "").includes(FAKE_TEXT);
      const where = `after ${name} ${delay} ms after the text: draft ${JSON.stringify(draft.value)}, ` +
        `kept ${JSON.stringify(listed.value)}; log:\n${first.stderr}`;
      assert.ok(listed.value.length <= 1, `the recording kept twice ${where}`);
      assert.ok(inDraft || listed.value.length === 1, `neither the text nor the recording ${where}`);
      if (how.pageLives) assert.ok(inDraft, `the living page did not write the text ${where}`);
      if (inDraft) {
        await fieldShows(next, FAKE_TEXT).catch(async (e) => {
          throw new Error(`${e.message}; the screen says ${JSON.stringify(await screenMessages(next))}`);
        });
      }
      if (listed.value.length === 1) t.diagnostic(`kept under History (the text ${inDraft ? "is in the field too" : "is not in the field"}): ${JSON.stringify(listed.value)}`);
      await saveScreenshot(after, `ends-transcript-${name.replace(/\W+/g, "-").replace(/^-/, "")}-${delay}ms.png`);
    });
  }
}

// The test keyring is shared by the whole session: leave it as found.
async function cleanKey(programs) {
  for (const p of programs) {
    if (p.child.exitCode !== null || p.child.signalCode !== null) continue;
    if ((await p.invoke("key_delete", { group: "mistral" }).catch(() => ({ ok: false }))).ok) return;
  }
}
