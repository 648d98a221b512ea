// What the program finds on disk is not trusted, and what it cannot write
// is said. Junk under the names of kept recordings (in the data folder and
// in the spare folder) is neither listed, nor read into memory, nor
// removed, and a FIFO among it does not stop the listing. A draft that
// cannot be read never wins over the one that can: a damaged newer one in
// the spare folder is moved aside, and a folder in the draft's place sends
// the writes to the spare folder instead of silencing them. With the data
// folder full and the spare folder refused, the page says the texts (and
// the recordings it holds) are kept nowhere, the texts' notice goes once a
// write lands again, and the program's end names what it lost and fails.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import {
  chmodSync,
  closeSync,
  existsSync,
  ftruncateSync,
  lstatSync,
  mkdirSync,
  openSync,
  readFileSync,
  readdirSync,
  symlinkSync,
  utimesSync,
  writeFileSync,
  writeSync,
} from "node:fs";
import { createHash, randomBytes } from "node:crypto";
import { join } from "node:path";
import { promisify } from "node:util";
import { MINUTE, homeForTest, saveScreenshot, waitFor } from "./lib/app.js";
import { PageDriver } from "./lib/page-driver.js";
import { fieldShows, screenMessages, typeInto } from "./lib/fields.js";
import { toneWav } from "./lib/holding-provider.js";
import { homeOnSmallDisk, mountTmpfs } from "./lib/tmpfs.js";
import { reloadPage } from "./lib/renderer.js";

const run = promisify(execFile);
const skip =
  (!process.env.DISPLAY && "no display") ||
  (!process.env.TALVIO_TEST_KEYRING && "no test keyring (scripts/env/keyring.sh)");

const MiB = 1024 * 1024;
const GiB = 1024 * MiB;

// The program's peak resident memory so far, in bytes.
function peakMemory(app) {
  const line = readFileSync(`/proc/${app.child.pid}/status`, "utf8").match(/^VmHWM:\s+(\d+) kB$/m);
  assert.ok(line, "no VmHWM in the program's status");
  return Number(line[1]) * 1024;
}

// Settles with `promise`, or fails naming `what` once `limitMs` has passed
// (only ever reached when something hangs).
function answerOf(what, promise, limitMs = 60000) {
  let timer;
  const hung = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} never answered`)), limitMs);
  });
  return Promise.race([promise, hung]).finally(() => clearTimeout(timer));
}

// Whether one of the page's alerts says the text of `key`.
const alerting = (page, key) =>
  page.evaluate(`[...document.querySelectorAll("[role=alert]")].some((e) => e.textContent.includes(${JSON.stringify(page.t(key))}))`);

async function waitAlert(page, key, app) {
  await waitFor(`the notice "${page.t(key)}"`, () => alerting(page, key)).catch(async (e) => {
    throw new Error(`${e.message}; the screen says ${JSON.stringify(await screenMessages(page))}; log:\n${app.stderr}`);
  });
}

const sealedIn = (folder) => (existsSync(folder) ? readdirSync(folder).filter((n) => n.endsWith(".tlva")) : []);

// What a test can tell of an entry without following it or reading it whole.
function look(path) {
  const st = lstatSync(path);
  const kind = st.isSymbolicLink() ? "link" : st.isFIFO() ? "fifo" : st.isDirectory() ? "folder" : "file";
  const small = kind === "file" && st.size <= MiB;
  return { kind, size: st.size, mtimeMs: st.mtimeMs, ino: st.ino, hash: small ? createHash("sha256").update(readFileSync(path)).digest("hex") : null };
}

// Junk under names of the kept-recording form "{createdAt}-{ms}-{n}.tlva",
// each made by `plant(path, real)` where `real` is the path of a real kept
// recording. `ms` is the length its name claims.
const JUNK = [
  { what: "junk bytes, too few for a recording", ms: 2000, plant: (p) => writeFileSync(p, randomBytes(40)) },
  { what: "an empty file", ms: 2000, plant: (p) => writeFileSync(p, "") },
  { what: "a folder", ms: 2000, plant: (p) => mkdirSync(p) },
  { what: "a symbolic link to a kept recording", ms: "real", plant: (p, real) => symlinkSync(real, p) },
  { what: "a FIFO", ms: 2000, plant: (p) => run("mkfifo", [p]) },
  {
    what: "the kept recording's size under a wrong header",
    ms: "real",
    plant: (p, real) => {
      const bytes = readFileSync(real);
      bytes.write("RIFF", 0);
      writeFileSync(p, bytes);
    },
  },
  // Its name allows 4 GiB (a recording of 100 minutes at the highest rate):
  // only its first bytes tell it is none.
  { what: "a sparse file of 4 GiB", ms: 6000000, plant: (p) => sparse(p, 4 * GiB, "\0\0\0\0") },
  // Begins like a sealed file, but no recording of 2 s is that large.
  { what: "a sparse file of 4 GiB beginning like a sealed file", ms: 2000, plant: (p) => sparse(p, 4 * GiB, "TLV1") },
];

function sparse(path, size, head) {
  const fd = openSync(path, "w");
  try {
    writeSync(fd, head);
    ftruncateSync(fd, size);
  } finally {
    closeSync(fd);
  }
}

test("junk under kept recordings' names is neither listed, nor read, nor removed", { skip, timeout: 240000 }, async (t) => {
  const { home, start } = homeForTest(t);
  const wav = join(home.root, "tone.wav");
  writeFileSync(wav, toneWav(2, 16000));

  // A real kept recording: an opened file the program's end keeps.
  const first = await start();
  await new PageDriver(first).ready();
  const opened = await first.invoke("file_open", { path: wav });
  assert.equal(opened.ok, true, JSON.stringify(opened));
  const baseline = peakMemory(first);
  first.child.kill("SIGTERM");
  assert.deepEqual(await first.exit, { code: 0, signal: null }, first.stderr);
  const dataUnsent = join(home.dataFolder, "unsent");
  const kept = sealedIn(dataUnsent);
  assert.equal(kept.length, 1, `kept: ${kept}; log:\n${first.stderr}`);
  const realId = kept[0].slice(0, -".tlva".length);
  const real = join(dataUnsent, kept[0]);
  const [createdAt, realMs] = realId.split("-").map(Number);

  // The spare folder as the program makes it: private.
  mkdirSync(home.spare, { mode: 0o700 });
  const spareUnsent = join(home.spare, "unsent");
  mkdirSync(spareUnsent, { mode: 0o700 });
  const planted = [];
  for (const [f, folder] of [dataUnsent, spareUnsent].entries()) {
    for (const [i, junk] of JUNK.entries()) {
      const ms = junk.ms === "real" ? realMs : junk.ms;
      const path = join(folder, `${createdAt + 1 + f * JUNK.length + i}-${ms}-0.tlva`);
      await junk.plant(path, real);
      planted.push({ ...junk, path, before: look(path) });
    }
  }

  const second = await start();
  const page = new PageDriver(second);
  await page.ready();
  const beforeHistory = peakMemory(second);
  await page.openSection("history");
  const rows = () =>
    page.evaluate(`(() => {
      const heading = [...document.querySelectorAll("h2")].find((h) => h.textContent === ${JSON.stringify(page.t("history.unsent"))});
      return heading ? heading.closest("section").querySelectorAll("li").length : 0;
    })()`);
  await waitFor("the kept recordings under History", async () => (await rows()) > 0);
  const listed = await answerOf("the listing", second.invoke("unsent_list"));
  await saveScreenshot(second, "ends-disk-junk-history.png");
  assert.equal(listed.ok, true, JSON.stringify(listed));
  assert.deepEqual(listed.value.map((r) => r.id), [realId], `listed ${JSON.stringify(listed.value)}; log:\n${second.stderr}`);
  assert.equal(await rows(), 1, "History shows more than the one kept recording");
  assert.ok(!listed.value[0].held, "the kept recording is listed as held in memory");

  // Neither the page's listings nor ours read a 4 GiB file into memory.
  const after = peakMemory(second);
  t.diagnostic(`peak memory: ${baseline / MiB | 0} MiB without junk, ${beforeHistory / MiB | 0} MiB before History, ${after / MiB | 0} MiB after`);
  assert.ok(after - beforeHistory < 200 * MiB, `the peak memory grew by ${(after - beforeHistory) / MiB} MiB opening History`);
  assert.ok(after - baseline < 200 * MiB, `the peak memory is ${(after - baseline) / MiB} MiB above a start without junk`);

  // Listing never removes or changes what it refuses.
  for (const { what, path, before } of planted) {
    assert.ok(lstatSync(path, { throwIfNoEntry: false }), `${what} (${path}) is gone`);
    assert.deepEqual(look(path), before, `${what} (${path}) was changed`);
  }
  const plantedNames = planted.filter((p) => p.path.startsWith(`${dataUnsent}/`)).map((p) => p.path.slice(dataUnsent.length + 1));
  assert.deepEqual(readdirSync(dataUnsent).sort(), [kept[0], ...plantedNames].sort(), "the data folder's recordings changed");
});

// A sealed draft changed the ways a disk or another program may change one.
const DAMAGES = [
  { what: "bytes that are no draft", slug: "junk", damage: () => randomBytes(300) },
  {
    what: "a draft with one byte changed",
    slug: "flipped",
    damage: (real) => {
      const bytes = Buffer.from(real);
      bytes[bytes.length >> 1] ^= 0x5a;
      return bytes;
    },
  },
];

for (const { what, slug, damage } of DAMAGES) {
  test(`a newer spare draft of ${what} is moved aside, and the readable one shows`, { skip, timeout: 2 * MINUTE }, async (t) => {
    const { home, start } = homeForTest(t);
    const draftFile = join(home.dataFolder, "draft.tlvd");
    const first = await start();
    const page = new PageDriver(first);
    await page.ready();
    const typed = `the readable draft, not ${what}`;
    await typeInto(page, typed);
    await waitFor("the texts written", async () => (await first.invoke("draft_take")).value?.dictation === typed);
    first.child.kill("SIGTERM");
    assert.deepEqual(await first.exit, { code: 0, signal: null }, first.stderr);
    const written = readFileSync(draftFile);

    mkdirSync(home.spare, { mode: 0o700 });
    const damaged = damage(written);
    const spareDraft = join(home.spare, "draft.tlvd");
    writeFileSync(spareDraft, damaged);
    // Newer than the readable one by far, whatever the clock's steps.
    const later = new Date(Date.now() + 3600 * 1000);
    utimesSync(spareDraft, later, later);

    const second = await start();
    const next = new PageDriver(second);
    await next.ready();
    await fieldShows(next, typed).catch((e) => {
      throw new Error(`${e.message}; log:\n${second.stderr}`);
    });
    await saveScreenshot(second, `ends-disk-damaged-spare-draft-${slug}.png`);
    // It was there to read: nothing was lost, so nothing is said to be.
    assert.equal(await alerting(next, "notices.draftLost"), false, "the page says the earlier text is lost");
    assert.ok(existsSync(draftFile), "the readable draft is gone from the data folder");
    assert.equal(existsSync(spareDraft), false, "the damaged draft is still under the draft's name");
    const aside = readdirSync(home.spare).filter((n) => /^draft\.tlvd\.unreadable-\d+(-\d+)?$/.test(n));
    assert.equal(aside.length, 1, `in the spare folder: ${readdirSync(home.spare)}; log:\n${second.stderr}`);
    assert.deepEqual(readFileSync(join(home.spare, aside[0])), damaged, "the damaged draft was not kept as it was");
  });
}

test("with a folder in the draft's place the texts go to the spare folder and come back", { skip, timeout: 2 * MINUTE }, async (t) => {
  const { home, start } = homeForTest(t);
  mkdirSync(join(home.dataFolder, "draft.tlvd"), { recursive: true, mode: 0o700 });
  chmodSync(home.dataFolder, 0o700);
  const spareDraft = join(home.spare, "draft.tlvd");

  const first = await start();
  const page = new PageDriver(first);
  await page.ready();
  const typed = "written past a folder";
  await typeInto(page, typed);
  // The draft that could not be read does not hold the page's writes back.
  await waitFor("the draft in the spare folder", () => existsSync(spareDraft)).catch(async (e) => {
    throw new Error(`${e.message}; the screen says ${JSON.stringify(await screenMessages(page))}; log:\n${first.stderr}`);
  });
  await waitFor("the texts written", async () => (await first.invoke("draft_take")).value?.dictation === typed);
  // What the folder stood for could not be read, and the page says so once.
  await waitAlert(page, "notices.draftLost", first);
  assert.equal(await alerting(page, "notices.textsUnkept"), false, "the page says its texts are not saved");
  await saveScreenshot(first, "ends-disk-folder-for-draft.png");
  first.child.kill("SIGTERM");
  assert.deepEqual(await first.exit, { code: 0, signal: null }, first.stderr);
  assert.doesNotMatch(first.stderr, /texts .* are lost/);

  const second = await start();
  const next = new PageDriver(second);
  await next.ready();
  await fieldShows(next, typed).catch((e) => {
    throw new Error(`${e.message}; the first program's log:\n${first.stderr}\nthe second's:\n${second.stderr}`);
  });
  assert.equal(await alerting(next, "notices.draftLost"), false, "the page says the earlier text is lost");
  assert.ok(lstatSync(join(home.dataFolder, "draft.tlvd")).isDirectory(), "the folder in the draft's place was touched");
});

// Ways the spare folder is refused; `at(home)` makes it and gives its path.
const REFUSED_SPARES = [
  {
    what: "open to other users",
    slug: "shared",
    at: (home) => {
      const folder = join(home.root, "shared-spare");
      mkdirSync(folder);
      chmodSync(folder, 0o777);
      return folder;
    },
  },
  {
    what: "a file",
    slug: "file",
    at: (home) => {
      const file = join(home.root, "spare-file");
      writeFileSync(file, "not a folder");
      return file;
    },
  },
  { what: "on the full data folder", slug: "same-mount", at: (home) => join(home.dataFolder, "spare") },
];

// Room for what the program writes at start (the folder holds the kept
// recordings, the draft, the history).
const SIZE_KIB = 2048;

for (const { what, slug, at } of REFUSED_SPARES) {
  test(`with the data folder full and the spare folder ${what}, the page says so and the end names what is lost`, { skip, timeout: 240000 }, async (t) => {
    const disk = await homeOnSmallDisk(t, SIZE_KIB, { env: (h) => ({ TALVIO_SPARE_DIR: at(h) }) });
    if (!disk) return t.skip("mounting a tmpfs is refused here");
    const { home, start, data, wav } = disk;
    const app = await start();
    const page = new PageDriver(app);
    await page.ready();
    const shot = (name) => saveScreenshot(app, `ends-disk-nowhere-${slug}-${name}.png`);

    data.fill();
    const typedFirst = "typed with nowhere to write";
    await typeInto(page, typedFirst);
    await waitAlert(page, "notices.textsUnkept", app);
    await shot("texts");

    // Room again: the page's next try lands, and the notice goes.
    data.unfill();
    await waitFor("the texts notice to go", async () => !(await alerting(page, "notices.textsUnkept")));
    assert.equal((await app.invoke("draft_take")).value?.dictation, typedFirst);

    // Full again, with an opened file held by a page that ends: it can be
    // kept nowhere, and the next page is told it is held in memory.
    data.fill();
    const opened = await app.invoke("file_open", { path: wav });
    assert.equal(opened.ok, true, JSON.stringify(opened));
    await reloadPage(app);
    const next = new PageDriver(app);
    await next.ready();
    const listed = await app.invoke("unsent_list");
    assert.equal(listed.ok, true, JSON.stringify(listed));
    assert.equal(listed.value.length, 1, JSON.stringify(listed.value));
    assert.equal(listed.value[0].held, true, `not listed as held: ${JSON.stringify(listed.value)}; log:\n${app.stderr}`);
    await waitAlert(next, "notices.recordingsUnkept", app);
    await fieldShows(next, typedFirst);
    const typedLast = " and more with nowhere to write";
    await typeInto(next, typedLast);
    await waitAlert(next, "notices.textsUnkept", app);
    await shot("texts-and-recordings");

    app.child.kill("SIGTERM");
    const ended = await app.exit;
    assert.deepEqual(ended, { code: 1, signal: null }, app.stderr);
    assert.match(app.stderr, /the texts in the dictation and read-aloud fields are lost: they could not be written/);
    const lost = [...app.stderr.matchAll(/recording (\d+) is lost/g)].map((m) => m[1]);
    assert.equal(lost.length, 1, `lost recordings named: ${JSON.stringify(lost)}; log:\n${app.stderr}`);
    assert.equal(sealedIn(join(home.dataFolder, "unsent")).length, 0);
  });
}
