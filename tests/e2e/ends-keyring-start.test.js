// The keyring locks or freezes just after the start, before anything was
// written: the start fetched the data key (a first start made it), so what
// is typed then is written all the same, kept through a renderer death and
// the program's end, which is over within its deadline with status 0. From
// the start on, locked or frozen, nothing can be sealed: the program's end
// is over within its deadline all the same and names the texts as lost,
// status 1. Each test has a keyring of its own on a private bus.
import { test } from "node:test";
import assert from "node:assert/strict";
import { endedWithin, saveScreenshot, waitFor } from "./lib/app.js";
import { PageDriver } from "./lib/page-driver.js";
import { fieldShows, fieldText, typeInto } from "./lib/fields.js";
import { haveKeyringTools, keyringHome } from "./lib/keyring.js";
import { keyringHolds } from "./lib/keyring-items.js";
import { killRenderer, pageBack } from "./lib/renderer.js";

const skip =
  (!process.env.DISPLAY && "no display") ||
  (!(await haveKeyringTools()) && "no dbus-daemon, gnome-keyring-daemon or gdbus");

// The end's deadline is 10 s; beyond it only a file being written may hold
// it. What is left is the signal's way in and the process's way out, slower
// on a loaded machine.
const END_MS = 14000;


// SIGTERM, then the program's exit, how long its end took and when each
// line of its log came (so that an end over its limit shows where the time
// went).
async function terminated(app, limitMs = 30000) {
  const began = Date.now();
  let seen = app.stderr.length;
  const timeline = [];
  const note = () => {
    const all = app.stderr;
    for (const line of all.slice(seen).split("\n").filter(Boolean)) timeline.push(`+${Date.now() - began} ms ${line}`);
    seen = all.length;
  };
  const watch = setInterval(note, 20);
  app.child.kill("SIGTERM");
  const ended = await endedWithin(app, limitMs);
  clearInterval(watch);
  note();
  const ms = Date.now() - began;
  return { ended, ms, timeline: `${timeline.join("\n")}\n+${ms} ms the program had ended` };
}

// `cause`: how the end names a loss for want of the data key.
const FAULTS = [
  { name: "locked", fail: (k) => k.lock(), mend: (k) => k.unlock(), cause: /the keychain did not give the data key \(.*locked\)/ },
  { name: "frozen", fail: (k) => k.freeze(), mend: (k) => k.thaw(), cause: /the keychain did not answer/ },
];

for (const { name, fail, mend, cause } of FAULTS) {
  test(`a keyring ${name} just after the start: what is typed then survives a renderer death and the end`, { skip }, async (t) => {
    const { keyring, start } = await keyringHome(t);
    const first = await start();
    let page = new PageDriver(first);
    await page.ready();
    // The start made the key of the texts (a first start: none was stored).
    await waitFor("the data key of the texts in the keyring", () => keyringHolds(keyring, "unsent-key"));
    await fail(keyring);
    await page.clickIn("nav.label", "nav.dictation");
    const typed = `typed with the keyring ${name}`;
    await typeInto(page, typed);
    await waitFor("the typed words in the draft", async () => (await first.invoke("draft_take")).value?.dictation === typed);

    const old = await killRenderer(first);
    assert.equal((await pageBack(first, old)).ok, true);
    page = new PageDriver(first);
    await page.ready();
    await fieldShows(page, typed).catch(async (e) => {
      throw new Error(`${e.message}; it holds ${JSON.stringify(await fieldText(page))}; log:\n${first.stderr}`);
    });
    const more = `${typed}, and more after the renderer died`;
    await page.clickIn("nav.label", "nav.dictation");
    await typeInto(page, ", and more after the renderer died");
    await saveScreenshot(first, `ends-keyring-start-${name}-after.png`);

    const { ended, ms, timeline } = await terminated(first);
    assert.deepEqual(ended, { code: 0, signal: null }, first.stderr);
    assert.ok(ms < END_MS, `the end took ${ms} ms; its log since the signal:\n${timeline}`);
    assert.doesNotMatch(first.stderr, /are lost|could not be written|in time/, first.stderr);

    await mend(keyring);
    const second = await start();
    page = new PageDriver(second);
    await page.ready();
    await fieldShows(page, more).catch(async (e) => {
      throw new Error(`${e.message}; it holds ${JSON.stringify(await fieldText(page))}; log:\n${first.stderr}`);
    });
  });

  test(`a keyring ${name} from the start: the end is over within its deadline and names the texts, status 1`, { skip }, async (t) => {
    const { keyring, start } = await keyringHome(t);
    await fail(keyring);
    const first = await start();
    const page = new PageDriver(first);
    await page.ready();
    await page.clickIn("nav.label", "nav.dictation");
    await typeInto(page, `typed with the keyring ${name} from the start`);
    const { ended, ms, timeline } = await terminated(first);
    assert.deepEqual(ended, { code: 1, signal: null }, first.stderr);
    assert.ok(ms < END_MS, `the end took ${ms} ms; its log since the signal:\n${timeline}`);
    const lost = new RegExp(`the texts in the dictation and read-aloud fields are lost: ${cause.source}, so they could not be sealed`);
    assert.match(first.stderr, lost, first.stderr);
    await mend(keyring);
  });
}
