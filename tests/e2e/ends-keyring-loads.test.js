// A keyring frozen before the start, and page after page loaded with a word
// typed in each: the first page's write waits for the data key, the later
// pages' takes wait for it too. None of that holds the commands that need no
// keyring; no page's end names as lost a word whose write is still in hand;
// and once the keyring answers, every word comes back, once, in order. Both
// with a draft on disk and without one (the fields cleared: the key stored,
// no draft file).
import { test } from "node:test";
import assert from "node:assert/strict";
import { MINUTE, endedWithin, saveScreenshot, waitFor } from "./lib/app.js";
import { PageDriver } from "./lib/page-driver.js";
import { fieldShows, fieldText, typeInto } from "./lib/fields.js";
import { haveKeyringTools, keyringHome } from "./lib/keyring.js";
import { reloadPage } from "./lib/renderer.js";

const skip =
  (!process.env.DISPLAY && "no display") ||
  (!process.env.TALVIO_TEST_TONE_WAV && "no sound server (scripts/env/pulse.sh)") ||
  (!(await haveKeyringTools()) && "no dbus-daemon, gnome-keyring-daemon or gdbus");

const END_LIMIT_MS = 30000;
// A command that needs no keyring answers in milliseconds.
const ANSWER_LIMIT_MS = 5000;
const LOADS = 8;
const OLD = "old words";

async function timed(app, command, args = {}) {
  const began = Date.now();
  const answer = await app.invoke(command, args);
  assert.equal(answer.ok, true, `${command}: ${JSON.stringify(answer)}`);
  return `${command} ${Date.now() - began} ms`;
}

// The commands that need no keyring, each timed.
async function answers(app) {
  const settings = await app.invoke("settings_get");
  assert.equal(settings.ok, true, JSON.stringify(settings));
  const figures = [];
  for (const [command, args] of [
    ["settings_set", { settings: settings.value }],
    ["recording_start", {}],
    ["recording_stop", {}],
    ["audio_devices", {}],
    ["app_info", {}],
  ]) {
    figures.push(await timed(app, command, args));
  }
  return figures;
}

// A first start with the keyring well leaves the key stored, and `draft` as
// the draft (none: no draft file); then the keyring is frozen and the
// program started again.
async function frozenStart(t, draft) {
  const { keyring, start } = await keyringHome(t);
  const first = await start();
  const page = new PageDriver(first);
  await page.ready();
  await answers(first);
  if (draft) {
    await page.clickIn("nav.label", "nav.dictation");
    await typeInto(page, draft);
    await waitFor("the draft written", async () => (await first.invoke("draft_take")).value?.dictation === draft);
  }
  first.child.kill("SIGTERM");
  assert.deepEqual(await endedWithin(first, END_LIMIT_MS), { code: 0, signal: null }, first.stderr);
  keyring.freeze();
  return { keyring, app: await start() };
}

for (const draft of [null, OLD]) {
  const state = draft ? "with a draft on disk" : "with no draft file";
  test(`${state}, ${LOADS} page loads on a frozen keyring hold no command, lose no word and bring each back once`, { skip, timeout: 6 * MINUTE }, async (t) => {
    const { keyring, app } = await frozenStart(t, draft);
    const words = [];
    for (let i = 0; i <= LOADS; i++) {
      const page = new PageDriver(app);
      await page.ready();
      await page.clickIn("nav.label", "nav.dictation");
      const word = `word${i}`;
      words.push(word);
      await typeInto(page, word);
      if (i === LOADS) break;
      // Marked first: the next page's driver must not take the one going
      // for it (its document can be gone under an evaluation).
      await reloadPage(app);
    }
    const figures = await answers(app);
    console.log(`${state}, ${LOADS} page loads on a frozen keyring: ${figures.join(", ")}`);
    for (const figure of figures) {
      assert.ok(Number(figure.split(" ").at(-2)) < ANSWER_LIMIT_MS, `${figures.join(", ")}; log:\n${app.stderr}`);
    }
    assert.doesNotMatch(app.stderr, /the texts typed last in the page that ended are lost/, app.stderr);
    await saveScreenshot(app, `ends-keyring-loads-${draft ? "draft" : "none"}.png`);

    keyring.thaw();
    const expected = [...(draft ? [draft] : []), ...words].join(" ");
    const page = new PageDriver(app);
    await fieldShows(page, expected).catch(async (e) => {
      throw new Error(`${e.message}; it holds ${JSON.stringify(await fieldText(page))}; log:\n${app.stderr}`);
    });
    app.child.kill("SIGTERM");
    assert.deepEqual(await endedWithin(app, END_LIMIT_MS), { code: 0, signal: null }, app.stderr);
    assert.doesNotMatch(app.stderr, /are lost/, app.stderr);
  });
}
