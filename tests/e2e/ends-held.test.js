// What could be written nowhere is held by the back-end and shown as held,
// and never lost to the page's end. With the data folder full and the
// spare folder refused, the user types, the page is reloaded, types on, and
// its render process is killed: every next page shows what was typed
// before it ended, and the recording the reload could not keep is listed
// as held. Freeing space clears both notices by themselves (nothing asks),
// and a crash after that loses nothing. With the keyring frozen at the
// start and an older draft on disk, what is typed while the first take
// waits is said to be unsaved and handed to the back-end: a reload keeps
// it, and once the keyring answers the old texts come first, the new ones
// after; an end in that wait names the texts and exits 1.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { homeForTest, endedWithin, saveScreenshot, waitFor } from "./lib/app.js";
import { PageDriver } from "./lib/page-driver.js";
import { fieldShows, fieldText, typeInto } from "./lib/fields.js";
import { toneWav } from "./lib/holding-provider.js";
import { haveKeyringTools, keyringHome } from "./lib/keyring.js";
import { alerting, waitNotice } from "./lib/notices.js";
import { killRenderer, pageBack, reloadPage } from "./lib/renderer.js";
import { homeOnSmallDisk, mountTmpfs } from "./lib/tmpfs.js";

const skip =
  (!process.env.DISPLAY && "no display") ||
  (!process.env.TALVIO_TEST_KEYRING && "no test keyring (scripts/env/keyring.sh)");

// Room for what the program writes at start.
const SIZE_KIB = 2048;
const END_LIMIT_MS = 30000;

const sealedIn = (folder) => (existsSync(folder) ? readdirSync(folder).filter((n) => n.endsWith(".tlva")) : []);

// The field shows exactly `text` (once, not joined to a copy of itself).
async function fieldIs(page, text, app) {
  await fieldShows(page, text).catch(async (e) => {
    throw new Error(`${e.message}; it holds ${JSON.stringify(await fieldText(page))}; log:\n${app.stderr}`);
  });
  assert.equal(await fieldText(page), text, app.stderr);
}

test("nothing writable: a reload and a renderer kill keep what was typed since; room again clears both notices by itself", { skip, timeout: 300000 }, async (t) => {
  // Open to other users: the program refuses it as its spare folder.
  const shared = (home) => {
    const folder = join(home.root, "shared-spare");
    mkdirSync(folder, { recursive: true });
    chmodSync(folder, 0o777);
    return folder;
  };
  const disk = await homeOnSmallDisk(t, SIZE_KIB, { env: (h) => ({ TALVIO_SPARE_DIR: shared(h) }) });
  if (!disk) return t.skip("mounting a tmpfs is refused here");
  const { home, start, data, wav } = disk;
  const app = await start();
  let page = new PageDriver(app);
  await page.ready();
  await typeInto(page, "written before,");
  await waitFor("the first words on disk", async () => (await app.invoke("draft_take")).value?.dictation === "written before,");

  data.fill();
  // An opened file the reload must keep, and cannot.
  const opened = await app.invoke("file_open", { path: wav });
  assert.equal(opened.ok, true, JSON.stringify(opened));
  let typed = "written before, typed with nowhere to write";
  await typeInto(page, " typed with nowhere to write");
  await waitNotice(page, "notices.textsUnkept", app);
  // The back-end has them (in memory), though no write landed.
  await waitFor("the texts with the back-end", async () => (await app.invoke("draft_take")).value?.dictation === typed);

  await reloadPage(app);
  page = new PageDriver(app);
  await page.ready();
  await fieldIs(page, typed, app);
  assert.doesNotMatch(app.stderr, /did not write its texts in time/);
  const listed = await app.invoke("unsent_list");
  assert.equal(listed.ok, true, JSON.stringify(listed));
  assert.deepEqual(listed.value.map((r) => r.held), [true], `not listed as held: ${JSON.stringify(listed.value)}`);
  await waitNotice(page, "notices.recordingsUnkept", app);
  await waitNotice(page, "notices.textsUnkept", app);

  typed += " and after the reload";
  await typeInto(page, " and after the reload");
  await waitFor("the newer texts with the back-end", async () => (await app.invoke("draft_take")).value?.dictation === typed);
  const old = await killRenderer(app);
  assert.equal((await pageBack(app, old)).ok, true);
  page = new PageDriver(app);
  await page.ready();
  await fieldIs(page, typed, app);
  await waitNotice(page, "notices.textsUnkept", app);
  await waitNotice(page, "notices.recordingsUnkept", app);
  await saveScreenshot(app, "ends-held-nowhere-after-renderer-kill.png");

  // Room again: the writes are tried again by themselves, and land.
  data.unfill();
  await waitNotice(page, "notices.textsUnkept", app, false);
  await waitNotice(page, "notices.recordingsUnkept", app, false);
  const kept = await app.invoke("unsent_list");
  assert.equal(kept.ok, true, JSON.stringify(kept));
  assert.equal(kept.value.length, 1, JSON.stringify(kept.value));
  assert.equal(kept.value[0].id, listed.value[0].id, "kept under another id than it was listed as");
  assert.equal(kept.value[0].held, undefined, JSON.stringify(kept.value));
  assert.equal(sealedIn(join(home.dataFolder, "unsent")).length, 1);
  await saveScreenshot(app, "ends-held-room-again.png");

  // On disk now: a crash loses nothing.
  app.child.kill("SIGKILL");
  await app.exit;
  const second = await start();
  const next = new PageDriver(second);
  await next.ready();
  await fieldIs(next, typed, second);
  const after = await second.invoke("unsent_list");
  assert.deepEqual(after.value?.map((r) => r.id), [listed.value[0].id], `log:\n${app.stderr}`);
});

// A home with a keyring of its own and an older draft on disk, written by
// a run that ended well; the keyring frozen before the next start.
async function frozenWithOlderDraft(t, older) {
  const { keyring, home, start } = await keyringHome(t);
  const first = await start();
  const page = new PageDriver(first);
  await page.ready();
  await typeInto(page, older);
  await waitFor("the older draft on disk", async () => (await first.invoke("draft_take")).value?.dictation === older);
  first.child.kill("SIGTERM");
  assert.deepEqual(await endedWithin(first, END_LIMIT_MS), { code: 0, signal: null }, first.stderr);
  keyring.freeze();
  return { keyring, start };
}

test("the keyring frozen at start with an older draft: what is typed meanwhile survives a reload and follows the old texts", { skip: skip || (!(await haveKeyringTools()) && "no keyring tools"), timeout: 240000 }, async (t) => {
  const { keyring, start } = await frozenWithOlderDraft(t, "old words");
  const app = await start();
  let page = new PageDriver(app);
  await page.ready();
  await typeInto(page, "new words");
  await waitNotice(page, "notices.textsUnread", app);
  await saveScreenshot(app, "ends-held-frozen-keyring-typing.png");

  await reloadPage(app);
  page = new PageDriver(app);
  await page.ready();
  await typeInto(page, " more");
  await waitNotice(page, "notices.textsUnread", app);
  assert.doesNotMatch(app.stderr, /did not write its texts in time/);

  keyring.thaw();
  const all = "old words new words more";
  await fieldIs(page, all, app);
  await waitNotice(page, "notices.textsUnread", app, false);
  app.child.kill("SIGTERM");
  assert.deepEqual(await endedWithin(app, END_LIMIT_MS), { code: 0, signal: null }, app.stderr);
  assert.doesNotMatch(app.stderr, /are lost/);

  const again = await start();
  const next = new PageDriver(again);
  await next.ready();
  await fieldIs(next, all, again);
});

test("the keyring frozen at start with an older draft: an end while the first take waits names the texts, exit 1", { skip: skip || (!(await haveKeyringTools()) && "no keyring tools"), timeout: 240000 }, async (t) => {
  const { keyring, start } = await frozenWithOlderDraft(t, "old words");
  const app = await start();
  const page = new PageDriver(app);
  await page.ready();
  await typeInto(page, "typed while the keyring is frozen");
  await waitNotice(page, "notices.textsUnread", app);
  app.child.kill("SIGTERM");
  const ended = await endedWithin(app, END_LIMIT_MS);
  assert.deepEqual(ended, { code: 1, signal: null }, app.stderr);
  // For what kept them from the disk: the keychain, which did not give the
  // key to read the draft and seal them after it.
  assert.match(app.stderr, /the texts in the dictation and read-aloud fields are lost: the keychain did not answer, so they could not be sealed/);
  assert.doesNotMatch(app.stderr, /did not write its texts in time|the earlier draft was never read/);

  // The older draft was not written over.
  keyring.thaw();
  const again = await start();
  const next = new PageDriver(again);
  await next.ready();
  await fieldIs(next, "old words", again);
  assert.equal(await alerting(next, "notices.draftLost"), false);
});
