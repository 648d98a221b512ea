// The keyring fails at the end: after a recording started it is locked,
// killed or frozen (SIGSTOP), as a session's end may take it before the
// program. The end keeps the recording waiting for the consent question
// and the one still recording, and the texts typed meanwhile, and the
// program exits; with the keyring back, the next start lists both under
// History and shows the texts. Frozen from the start,
// before the data key could be fetched, it is waited for once per end and
// the end names what it could not keep. And a start with the
// keyring locked never loses the texts of before: type, quit; lock; start
// (the take fails and the page says the earlier text waits for the
// keychain), type; unlock; type on; after the
// next start the old texts and the new ones are there. A write of the
// texts that waits on a keyring frozen as it began is waited for by a
// reload and by SIGTERM, and named as lost when the deadline passes first.
// Each test has a keyring of its own on a private bus (lib/keyring.js).
import { test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { MINUTE, endedWithin, saveScreenshot, waitFor } from "./lib/app.js";
import { toneWav } from "./lib/holding-provider.js";
import { PageDriver } from "./lib/page-driver.js";
import { fieldShows, fieldText, typeInto } from "./lib/fields.js";
import { assertKeptTwo, holdWaitingAndRecording, nextStartShows, recordInto } from "./lib/held.js";
import { haveKeyringTools, keyringHome } from "./lib/keyring.js";
import { alerting, waitNotice } from "./lib/notices.js";
import { killRenderer, pageBack } from "./lib/renderer.js";

const tone = process.env.TALVIO_TEST_TONE_WAV;
const skip =
  (!process.env.DISPLAY && "no display") ||
  (!tone && "no test sound (scripts/env/pulse.sh)") ||
  (!(await haveKeyringTools()) && "no dbus-daemon, gnome-keyring-daemon or gdbus");

// A generous bound on the end: it waits at most its deadline on a keyring
// that does not answer; this only catches an end that never comes.
const END_LIMIT_MS = 30000;

const FAULTS = [
  { name: "locked", fail: (k) => k.lock(), mend: (k) => k.unlock() },
  { name: "killed", fail: (k) => k.kill(), mend: (k) => k.start() },
  { name: "frozen", fail: (k) => k.freeze(), mend: (k) => k.thaw() },
];

for (const { name, fail, mend } of FAULTS) {
  test(`a keyring ${name} after a recording started: the end keeps the recordings`, { skip, timeout: 2 * MINUTE }, async (t) => {
    const { keyring, start } = await keyringHome(t);
    const first = await start();
    const page = new PageDriver(first);
    await page.ready();
    const a = await holdWaitingAndRecording(first, tone);

    await fail(keyring);
    // Typed with the keyring gone: the end has the page write it.
    await page.clickIn("nav.label", "nav.dictation");
    const typed = `typed with the keyring ${name}`;
    await typeInto(page, typed);
    first.child.kill("SIGTERM");
    const ended = await endedWithin(first, END_LIMIT_MS);
    assert.deepEqual(ended, { code: 0, signal: null }, first.stderr);
    assert.doesNotMatch(first.stderr, /could not keep recording|is lost/, first.stderr);

    await mend(keyring);
    const second = await start();
    assertKeptTwo(await second.invoke("unsent_list"), a, `after the ${name} keyring; log:\n${first.stderr}`);
    await nextStartShows(second, typed, first.stderr, `ends-keyring-${name}-history.png`);
  });
}

// Frozen before the program could fetch its data key, the keyring is
// waited for once per end, not once per recording: six held recordings
// would take a minute at ten seconds each. Nothing can be sealed without
// the key, so the end names each recording it lost and says it failed.
test("a keyring frozen from the start is waited for once at the end, which names each lost recording", { skip, timeout: 2 * MINUTE }, async (t) => {
  const { keyring, home, start } = await keyringHome(t);
  const file = join(home.root, "five-seconds.wav");
  writeFileSync(file, toneWav(5));
  keyring.freeze();
  const app = await start();
  await new PageDriver(app).ready();
  const held = [];
  for (let i = 0; i < 5; i++) {
    const opened = await app.invoke("file_open", { path: file });
    assert.equal(opened.ok, true, JSON.stringify(opened));
    held.push(opened.value.id);
  }
  // Long enough to be kept (a scrap too short to send would be dropped).
  await app.listen("recording://level");
  await recordInto(app, tone);
  await saveScreenshot(app, "ends-keyring-frozen-from-the-start.png");

  app.child.kill("SIGTERM");
  const ended = await endedWithin(app, END_LIMIT_MS);
  assert.equal(ended.signal, null, app.stderr);
  assert.notEqual(ended.code, 0, `the end said it succeeded; log:\n${app.stderr}`);
  const lost = [...app.stderr.matchAll(/recording (\d+) is lost/g)].map((m) => Number(m[1]));
  assert.equal(lost.length, 6, `lost recordings named: ${JSON.stringify(lost)}; log:\n${app.stderr}`);
  // The microphone's recording is the one tried first.
  assert.ok(!held.includes(lost[0]) && held.every((id) => lost.includes(id)), JSON.stringify({ held, lost }));
});

// Locked before the program could fetch its data key, a renderer death
// cannot seal what the page held: the recordings stay in memory, listed
// for the next page, and the program's end (the keyring open again) keeps
// them.
test("a keyring locked from the start: a renderer death lists the held recordings for the next page, the end keeps them", { skip, timeout: 2 * MINUTE }, async (t) => {
  const { keyring, start } = await keyringHome(t);
  await keyring.lock();
  const app = await start();
  await new PageDriver(app).ready();
  const a = await holdWaitingAndRecording(app, tone);
  const old = await killRenderer(app);
  assert.equal((await pageBack(app, old)).ok, true);
  const next = new PageDriver(app);
  await next.ready();
  const onNextPage = await app.invoke("unsent_list");
  await next.openSection("history");
  await waitFor("the held recordings listed", () =>
    next.evaluate(`[...document.querySelectorAll("h2, h3")].some((h) => h.textContent === ${JSON.stringify(next.t("history.unsent"))})`));
  await saveScreenshot(app, "ends-keyring-locked-renderer-death.png");
  assertKeptTwo(onNextPage, a, `listed on the next page; log:\n${app.stderr}`);

  await keyring.unlock();
  app.child.kill("SIGTERM");
  assert.deepEqual(await endedWithin(app, END_LIMIT_MS), { code: 0, signal: null }, app.stderr);
  const second = await start();
  assertKeptTwo(await second.invoke("unsent_list"), a, `after a restart; log:\n${app.stderr}`);
});

test("a start with the keyring locked never loses the texts of before", { skip, timeout: 2 * MINUTE }, async (t) => {
  const { keyring, start } = await keyringHome(t);
  const first = await start();
  let page = new PageDriver(first);
  await page.ready();
  await page.clickIn("nav.label", "nav.dictation");
  await typeInto(page, "old words");
  await waitFor("the old words in the draft", async () => (await first.invoke("draft_take")).value?.dictation === "old words");
  first.child.kill("SIGTERM");
  assert.deepEqual(await endedWithin(first, END_LIMIT_MS), { code: 0, signal: null }, first.stderr);

  await keyring.lock();
  const second = await start();
  page = new PageDriver(second);
  await page.ready();
  // The take may still answer: the page says the earlier text waits for
  // the keychain, never that it is lost.
  await waitNotice(page, "notices.earlierWaiting", second);
  assert.equal(await alerting(page, "notices.draftLost"), false, "the page says the earlier text is lost");
  await page.clickIn("nav.label", "nav.dictation");
  await typeInto(page, "new words");
  await saveScreenshot(second, "ends-keyring-locked-start.png");

  await keyring.unlock();
  await typeInto(page, " typed on");
  // The page takes the draft again before it writes: the old words come
  // in front of the new ones, and the write holds both.
  const both = "old words new words typed on";
  await fieldShows(page, both).catch(async (e) => {
    throw new Error(`${e.message}; it holds ${JSON.stringify(await fieldText(page))}; log:\n${second.stderr}`);
  });
  await waitFor("both texts in the draft", async () => (await second.invoke("draft_take")).value?.dictation === both);
  second.child.kill("SIGTERM");
  assert.deepEqual(await endedWithin(second, END_LIMIT_MS), { code: 0, signal: null }, second.stderr);

  const third = await start();
  page = new PageDriver(third);
  await page.ready();
  await fieldShows(page, both).catch(async (e) => {
    throw new Error(`${e.message}; it holds ${JSON.stringify(await fieldText(page))}; logs:\n${second.stderr}\n${third.stderr}`);
  });
  assert.equal(await fieldText(page), both);
  await saveScreenshot(third, "ends-keyring-texts-after-locked-start.png");
});

// With the keyring frozen from the start, the start's fetch of the data
// key hangs, and the first write of the texts waits on it in the
// back-end. An end that comes meanwhile waits for that write (it needs the
// keyring and the disk now, not the page) instead of going on without it:
// after a reload the next page shows the text, after SIGTERM the next
// start does, and a keyring frozen past the end's deadline has the write
// give up then, the texts named as lost and the end saying it failed.
const WAITING_LAST = "the last write of the page that was left is still being written; waiting for it";
const WAITING_END = "the page's texts are still being written; waiting for them";

async function typedWithTheKeyringFrozen(t, typed) {
  const { keyring, start } = await keyringHome(t);
  // Before the start can fetch the data key.
  keyring.freeze();
  const first = await start();
  const page = new PageDriver(first);
  await page.ready();
  await page.clickIn("nav.label", "nav.dictation");
  await typeInto(page, typed);
  return { keyring, start, first };
}

test("a reload while the texts' write waits on a frozen keyring: the end waits for it, the next page shows them", { skip, timeout: 2 * MINUTE }, async (t) => {
  const typed = "typed as the keyring froze, then reloaded";
  const { keyring, first } = await typedWithTheKeyringFrozen(t, typed);
  // Marked, so that the next page is not taken for the one going.
  await first.cdp.evaluate("(window.__e2eBeforeReload = true)");
  await first.cdp.send("Page.reload", {});
  first.cdp.close();
  await first.attach();
  await waitFor("the end waiting for the write it has in hand", () => first.stderr.includes(WAITING_LAST));
  keyring.thaw();
  const next = new PageDriver(first);
  await next.ready();
  await fieldShows(next, typed).catch(async (e) => {
    throw new Error(`${e.message}; it holds ${JSON.stringify(await fieldText(next))}; log:\n${first.stderr}`);
  });
  assert.equal(await fieldText(next), typed);
  assert.doesNotMatch(first.stderr, /did not write its texts in time|did not land in time/, first.stderr);
  await saveScreenshot(first, "ends-keyring-frozen-write-reload.png");
});

test("SIGTERM while the texts' write waits on a frozen keyring: the end waits for it, the next start shows them", { skip, timeout: 2 * MINUTE }, async (t) => {
  const typed = "typed as the keyring froze, then ended";
  const { keyring, start, first } = await typedWithTheKeyringFrozen(t, typed);
  first.child.kill("SIGTERM");
  await waitFor("the end waiting for the write it has in hand", () => first.stderr.includes(WAITING_END));
  keyring.thaw();
  assert.deepEqual(await endedWithin(first, END_LIMIT_MS), { code: 0, signal: null }, first.stderr);
  assert.doesNotMatch(first.stderr, /are lost|did not write its texts in time/, first.stderr);
  const second = await start();
  const page = new PageDriver(second);
  await page.ready();
  await fieldShows(page, typed).catch(async (e) => {
    throw new Error(`${e.message}; it holds ${JSON.stringify(await fieldText(page))}; log:\n${first.stderr}`);
  });
  await saveScreenshot(second, "ends-keyring-frozen-write-sigterm.png");
});

// No draft file was there, and the page wrote its texts: the loss is named
// for what it is, the keychain that did not answer.
test("a keyring frozen past the end's deadline while the texts' write waits: the texts are named as lost for the keychain, exit status 1", { skip, timeout: 2 * MINUTE }, async (t) => {
  const { first } = await typedWithTheKeyringFrozen(t, "typed as the keyring froze for good");
  first.child.kill("SIGTERM");
  const ended = await endedWithin(first, END_LIMIT_MS);
  assert.deepEqual(ended, { code: 1, signal: null }, first.stderr);
  // The write waited for the key (until the end's deadline, or until the
  // keyring's one ask gave up): the page wrote in time.
  assert.doesNotMatch(first.stderr, /the page did not write its texts in time|ended before it wrote/, first.stderr);
  assert.match(first.stderr,
    /the texts in the dictation and read-aloud fields are lost: the keychain did not answer, so they could not be sealed/, first.stderr);
  assert.doesNotMatch(first.stderr, /the earlier draft was never read|the page did not write them|they could not be written/, first.stderr);
});
