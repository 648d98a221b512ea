// A draft of an earlier run on disk and the keyring frozen (SIGSTOP) from
// the start, before the program could fetch the data key: the page's take
// waits for the keyring, and the page says that the earlier text waits for
// it. What is typed meanwhile is handed over unread; the program's end
// that the keyring answers within writes it after the draft (status 0),
// and so does the back-end's retry after a renderer death, without a page
// writing. Eight page loads waiting on the frozen keyring hold nothing that
// the settings and the recording need: they answer at once.
// Each test has a keyring of its own on a private bus (lib/keyring.js).
import { test } from "node:test";
import assert from "node:assert/strict";
import { MINUTE, endedWithin, saveScreenshot, waitFor } from "./lib/app.js";
import { PageDriver } from "./lib/page-driver.js";
import { fieldShows, fieldText, typeInto } from "./lib/fields.js";
import { haveKeyringTools, keyringHome } from "./lib/keyring.js";
import { alerting, waitNotice } from "./lib/notices.js";
import { killRenderer, pageBack } from "./lib/renderer.js";

const skip =
  (!process.env.DISPLAY && "no display") ||
  (!process.env.TALVIO_TEST_TONE_WAV && "no sound server (scripts/env/pulse.sh)") ||
  (!(await haveKeyringTools()) && "no dbus-daemon, gnome-keyring-daemon or gdbus");

// Only catches an end that never comes: the end waits its 10 s at most.
const END_LIMIT_MS = 30000;
// A command that needs no keyring answers in milliseconds; with the
// blocking threads taken by waiting takes it answered after 13-20 s.
const ANSWER_LIMIT_MS = 5000;
const OLD = "old words";

// A first start with the keyring well writes OLD as the draft; then the
// keyring is frozen and the program started again.
async function draftThenFrozenStart(t, withTheKeyringWell = async () => {}) {
  const { keyring, start } = await keyringHome(t);
  const first = await start();
  const page = new PageDriver(first);
  await page.ready();
  await page.clickIn("nav.label", "nav.dictation");
  await typeInto(page, OLD);
  await waitFor("the old words in the draft", async () => (await first.invoke("draft_take")).value?.dictation === OLD);
  await withTheKeyringWell(first);
  first.child.kill("SIGTERM");
  assert.deepEqual(await endedWithin(first, END_LIMIT_MS), { code: 0, signal: null }, first.stderr);
  keyring.freeze();
  const app = await start();
  return { keyring, start, app };
}

// The page shown, once it says that its earlier text waits for the keyring.
async function waitingPage(app) {
  const page = new PageDriver(app);
  await page.ready();
  await waitNotice(page, "notices.earlierWaiting", app);
  assert.equal(await alerting(page, "notices.draftLost"), false, "the page says the earlier text is lost");
  return page;
}

async function timed(app, command, args = {}) {
  const began = Date.now();
  const answer = await app.invoke(command, args);
  return { answer, ms: Date.now() - began };
}

// settings_set, recording_start and recording_stop, each timed.
async function settingsAndRecording(app) {
  const settings = await app.invoke("settings_get");
  assert.equal(settings.ok, true, JSON.stringify(settings));
  const set = await timed(app, "settings_set", { settings: settings.value });
  const started = await timed(app, "recording_start");
  const stopped = await timed(app, "recording_stop");
  assert.equal(set.answer.ok, true, JSON.stringify(set.answer));
  assert.deepEqual(started.answer, { ok: true, value: null });
  assert.equal(stopped.answer.ok, true, JSON.stringify(stopped.answer));
  const figures = `settings_set ${set.ms} ms, recording_start ${started.ms} ms, recording_stop ${stopped.ms} ms`;
  return { all: [set.ms, started.ms, stopped.ms], figures };
}

test("texts typed while the take waits on a frozen keyring are kept by an end the keyring answers within", { skip, timeout: 3 * MINUTE }, async (t) => {
  const { keyring, start, app } = await draftThenFrozenStart(t);
  const page = await waitingPage(app);
  await page.clickIn("nav.label", "nav.dictation");
  await saveScreenshot(app, "ends-keyring-unread-waiting.png");
  assert.equal(await fieldText(page), "", "the field shows texts before the take answered");
  await typeInto(page, "new words");
  // Handed over: the page says its texts wait for the earlier one.
  await waitNotice(page, "notices.textsUnread", app);

  app.child.kill("SIGTERM");
  await waitFor("the end waiting for the keyring", () =>
    app.stderr.includes("waiting for the credential store to write the texts handed over before the draft was read"));
  keyring.thaw();
  assert.deepEqual(await endedWithin(app, END_LIMIT_MS), { code: 0, signal: null }, app.stderr);
  assert.doesNotMatch(app.stderr, /are lost/, app.stderr);

  const next = new PageDriver(await start());
  await next.ready();
  await fieldShows(next, `${OLD} new words`).catch(async (e) => {
    throw new Error(`${e.message}; it holds ${JSON.stringify(await fieldText(next))}; log:\n${app.stderr}`);
  });
});

test("texts handed over before a renderer death are written after the draft once the keyring answers", { skip, timeout: 3 * MINUTE }, async (t) => {
  const { keyring, app } = await draftThenFrozenStart(t);
  let page = await waitingPage(app);
  await page.clickIn("nav.label", "nav.dictation");
  await typeInto(page, "new words");
  await waitNotice(page, "notices.textsUnread", app);
  const old = await killRenderer(app);
  assert.equal((await pageBack(app, old)).ok, true);
  // The next page's field is empty, and it says why.
  page = await waitingPage(app);
  await saveScreenshot(app, "ends-keyring-unread-after-renderer-death.png");

  keyring.thaw();
  // The retry writes them, whether or not the page's take gets there first.
  await waitFor("the handed-over texts written after the draft", async () =>
    (await app.invoke("draft_take")).value?.dictation === `${OLD} new words`);
  await fieldShows(page, `${OLD} new words`).catch(async (e) => {
    throw new Error(`${e.message}; it holds ${JSON.stringify(await fieldText(page))}; log:\n${app.stderr}`);
  });
  await waitNotice(page, "notices.earlierWaiting", app, false);
  app.child.kill("SIGTERM");
  assert.deepEqual(await endedWithin(app, END_LIMIT_MS), { code: 0, signal: null }, app.stderr);
});

test("eight page loads waiting on a frozen keyring leave the settings and the recording their answers", { skip, timeout: 4 * MINUTE }, async (t) => {
  let well = null;
  const { keyring, app } = await draftThenFrozenStart(t, async (first) => {
    well = await settingsAndRecording(first);
  });
  await waitingPage(app);
  for (let i = 0; i < 8; i++) {
    await app.cdp.send("Page.reload", {});
    app.cdp.close();
    await app.attach();
    await waitingPage(app);
  }
  await saveScreenshot(app, "ends-keyring-unread-eight-loads.png");

  const frozen = await settingsAndRecording(app);
  console.log(`with the keyring well: ${well.figures}; with eight page loads waiting on it frozen: ${frozen.figures}`);
  for (const ms of frozen.all) assert.ok(ms < ANSWER_LIMIT_MS, `${frozen.figures}; log:\n${app.stderr}`);

  keyring.thaw();
  const page = new PageDriver(app);
  await page.ready();
  await fieldShows(page, OLD).catch(async (e) => {
    throw new Error(`${e.message}; it holds ${JSON.stringify(await fieldText(page))}; log:\n${app.stderr}`);
  });
  app.child.kill("SIGTERM");
  assert.deepEqual(await endedWithin(app, END_LIMIT_MS), { code: 0, signal: null }, app.stderr);
});
