// The data folder refuses writes at the end: it lies on a small tmpfs that
// is filled to the last byte, or remounted read-only, while the app holds a
// recording waiting for the consent question and one still recording, and
// the user types. The end keeps both recordings and the texts in the spare
// folder and exits 0; once the folder is writable again the next start
// gathers them back into it, lists the recordings under History and shows
// the texts. When the spare folder is unwritable too, nothing can be
// kept: the end names each lost recording in its log and exits non-zero.
// At a page's end (its render process killed) the same holds for the next
// page: it lists the recordings and shows the texts the dead page wrote;
// and what could not be written anywhere stays listed for it, and is kept
// at the program's end once the folder takes writes again.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { MINUTE, homeForTest, saveScreenshot, waitFor } from "./lib/app.js";
import { PageDriver } from "./lib/page-driver.js";
import { killRenderer, pageBack } from "./lib/renderer.js";
import { fieldShows, typeInto } from "./lib/fields.js";
import { mountTmpfs } from "./lib/tmpfs.js";
import { assertKeptTwo, holdWaitingAndRecording, nextStartShows } from "./lib/held.js";

const tone = process.env.TALVIO_TEST_TONE_WAV;
const skip =
  (!process.env.DISPLAY && "no display") ||
  (!tone && "no test sound (scripts/env/pulse.sh)") ||
  (!process.env.TALVIO_TEST_KEYRING && "no test keyring (scripts/env/keyring.sh)");

// Room for what the program writes at start (the data key is in the
// keyring; the folder holds the kept recordings, the draft, the history).
const SIZE_KIB = 2048;

const sealedIn = (folder) => (existsSync(folder) ? readdirSync(folder).filter((n) => n.endsWith(".tlva")) : []);

// A home whose data folder (and, with `spare`, its spare folder) is a
// mount of its own; null when mounting is refused. Its start() starts the
// program in it, stopped (before the mounts go) when the test ends.
async function homeOnTmpfs(t, { spare = false } = {}) {
  const { home, start, mounts } = homeForTest(t);
  const data = await mountTmpfs(home.dataFolder, SIZE_KIB);
  if (!data) return null;
  mounts.push(data);
  if (!spare) return { home, start, data };
  const spareMount = await mountTmpfs(home.spare, SIZE_KIB);
  if (!spareMount) return null;
  mounts.push(spareMount);
  return { home, start, data, spare: spareMount };
}

const FAULTS = [
  { name: "full", refuse: (m) => m.fill(), mend: (m) => m.unfill() },
  { name: "read-only", refuse: (m) => m.readOnly(), mend: (m) => m.writable() },
];

for (const { name, refuse, mend } of FAULTS) {
  test(`a ${name} data folder at the end keeps the recordings and the texts in the spare folder`, { skip, timeout: 2 * MINUTE }, async (t) => {
    const round = await homeOnTmpfs(t);
    if (!round) return t.skip("mounting a tmpfs is refused here");
    const { home, data } = round;
    const first = await round.start();
    const page = new PageDriver(first);
    await page.ready();
    const a = await holdWaitingAndRecording(first, tone);

    await refuse(data);
    await page.clickIn("nav.label", "nav.dictation");
    const typed = `typed while the data folder is ${name}`;
    await typeInto(page, typed);
    first.child.kill("SIGTERM");
    assert.deepEqual(await first.exit, { code: 0, signal: null }, first.stderr);
    assert.equal(sealedIn(join(home.dataFolder, "unsent")).length, 0, "written to the refusing folder");
    assert.equal(sealedIn(join(home.spare, "unsent")).length, 2, `not in the spare folder; log:\n${first.stderr}`);

    await mend(data);
    const second = await round.start();
    assertKeptTwo(await second.invoke("unsent_list"), a, `after the ${name} folder; log:\n${first.stderr}`);
    // Gathered back: the data folder holds them again, the spare folder not.
    await waitFor("the recordings back in the data folder", () => sealedIn(join(home.dataFolder, "unsent")).length === 2);
    assert.equal(sealedIn(join(home.spare, "unsent")).length, 0);

    await nextStartShows(second, typed, first.stderr, `ends-storage-${name}-history.png`);
  });
}

test("with the data folder and the spare folder unwritable, the end names each lost recording and fails", { skip, timeout: 2 * MINUTE }, async (t) => {
  const round = await homeOnTmpfs(t, { spare: true });
  if (!round) return t.skip("mounting a tmpfs is refused here");
  const { data, spare } = round;
  const first = await round.start();
  const page = new PageDriver(first);
  await page.ready();
  await holdWaitingAndRecording(first, tone);
  await saveScreenshot(first, "ends-storage-nowhere-before-the-end.png");

  await data.readOnly();
  await spare.readOnly();
  first.child.kill("SIGTERM");
  const ended = await first.exit;
  assert.equal(ended.signal, null, first.stderr);
  assert.notEqual(ended.code, 0, `the end said it succeeded; log:\n${first.stderr}`);
  const lost = [...first.stderr.matchAll(/recording (\d+) is lost/g)].map((m) => m[1]);
  assert.equal(new Set(lost).size, 2, `lost recordings named: ${JSON.stringify(lost)}; log:\n${first.stderr}`);
});

test("a full data folder at a renderer death: the next page shows the texts and lists the recordings", { skip, timeout: 2 * MINUTE }, async (t) => {
  const round = await homeOnTmpfs(t);
  if (!round) return t.skip("mounting a tmpfs is refused here");
  const { home, data } = round;
  const app = await round.start();
  const page = new PageDriver(app);
  await page.ready();
  const a = await holdWaitingAndRecording(app, tone);
  await data.fill();
  await page.clickIn("nav.label", "nav.dictation");
  const typed = "typed while the data folder is full";
  await typeInto(page, typed);
  // The page's own write, not one the end asked for: a dying render
  // process writes nothing more.
  await waitFor("the texts written", async () => (await app.invoke("draft_take")).value?.dictation === typed);
  const old = await killRenderer(app);
  assert.equal((await pageBack(app, old)).ok, true);
  const next = new PageDriver(app);
  await next.ready();
  assertKeptTwo(await app.invoke("unsent_list"), a, `on the next page; log:\n${app.stderr}`);
  await fieldShows(next, typed);
  await saveScreenshot(app, "ends-storage-full-next-page.png");

  await data.unfill();
  app.child.kill("SIGTERM");
  assert.deepEqual(await app.exit, { code: 0, signal: null }, app.stderr);
  const second = await round.start();
  assertKeptTwo(await second.invoke("unsent_list"), a, `after a restart; log:\n${app.stderr}`);
  await waitFor("the recordings back in the data folder", () => sealedIn(join(home.dataFolder, "unsent")).length === 2);
  const again = new PageDriver(second);
  await again.ready();
  await fieldShows(again, typed);
});

test("with both folders read-only at a renderer death, the recordings stay listed and the program's end keeps them", { skip, timeout: 2 * MINUTE }, async (t) => {
  const round = await homeOnTmpfs(t, { spare: true });
  if (!round) return t.skip("mounting a tmpfs is refused here");
  const { data, spare } = round;
  const app = await round.start();
  await new PageDriver(app).ready();
  const a = await holdWaitingAndRecording(app, tone);
  await data.readOnly();
  await spare.readOnly();
  const old = await killRenderer(app);
  assert.equal((await pageBack(app, old)).ok, true);
  const next = new PageDriver(app);
  await next.ready();
  // Judged last, so that a failure here still shows what the end kept.
  const onNextPage = await app.invoke("unsent_list");
  await saveScreenshot(app, "ends-storage-nowhere-next-page.png");

  await data.writable();
  await spare.writable();
  app.child.kill("SIGTERM");
  assert.deepEqual(await app.exit, { code: 0, signal: null }, app.stderr);
  const second = await round.start();
  assertKeptTwo(await second.invoke("unsent_list"), a, `after a restart; log:\n${app.stderr}`);
  assertKeptTwo(onNextPage, a, `listed on the next page; log:\n${app.stderr}`);
});
