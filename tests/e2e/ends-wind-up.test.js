// A long wind-up with two page ends: the page holds many long opened files,
// is reloaded, and the next page is reloaded again while the first page's
// wind-up is still writing them, so a second wind-up waits behind it. The
// page after that records through its own Record button meanwhile. The
// late wind-ups take nothing of it: it stays recording, its Stop works
// (the page goes on to ask for consent), the kept list holds only the
// opened files, and the program's end keeps the new recording too. A
// recording the page stopped meanwhile waits for its consent question
// through the late wind-ups and is sent from there once allowed.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { App, MINUTE, makeHome, saveScreenshot, waitFor } from "./lib/app.js";
import { toneWav } from "./lib/holding-provider.js";
import { PageDriver, fakeProviderBinary, startFakeProvider } from "./lib/page-driver.js";
import { reloadPage, streamsOf } from "./lib/renderer.js";
import { fieldShows, recordThroughPage, screenMessages, showsRecording } from "./lib/fields.js";

const run = promisify(execFile);
const tone = process.env.TALVIO_TEST_TONE_WAV;
const skip = (!process.env.DISPLAY && "no display") || (!tone && "no test sound (scripts/env/pulse.sh)");

// Enough to keep the first wind-up writing while two pages load.
const FILES = 24;
const MINUTES = 30;
const FAKE_TEXT = "hello from the fake provider";



const keptLine = new RegExp(`kept ${FILES} recordings under History`);

// The program with FILES opened files held by its first page, then two
// page ends: the first page's wind-up writes them while the second page
// ends too. Gives the third page, ready.
async function afterTwoPageEnds(t, env = {}) {
  const home = makeHome();
  const programs = [];
  t.after(async () => {
    for (const p of programs.reverse()) await p.stop();
    home.remove();
  });
  const file = join(home.root, "long.wav");
  // At 16 kHz, the rate the program holds recordings at: opening it costs
  // no conversion.
  writeFileSync(file, toneWav(MINUTES * 60, 16000));
  const app = await App.start({ home, env });
  programs.push(app);
  await new PageDriver(app).ready();
  for (let i = 0; i < FILES; i++) {
    const opened = await app.invoke("file_open", { path: file });
    assert.equal(opened.ok, true, JSON.stringify(opened));
    assert.equal(opened.value.seconds, MINUTES * 60);
  }
  await reloadPage(app); // the first page ends: its wind-up keeps the files
  await reloadPage(app); // the second ends while that one writes
  const page = new PageDriver(app);
  await page.ready();
  return { app, page, home, programs };
}

// Both wind-ups are over once the list answers (it waits for them); it
// holds the opened files only.
async function listedAfterWindUps(app) {
  await waitFor("the first wind-up's end", () => keptLine.test(app.stderr), 120000);
  const listed = await app.invoke("unsent_list");
  assert.equal(listed.ok, true, JSON.stringify(listed));
  assert.deepEqual(listed.value.map((r) => r.seconds), Array(FILES).fill(MINUTES * 60), JSON.stringify(listed.value));
}

test("a late wind-up takes nothing of the page after the next one", { skip, timeout: 4 * MINUTE }, async (t) => {
  const { app, page, home, programs } = await afterTwoPageEnds(t);
  await page.clickIn("nav.label", "nav.dictation");
  await page.clickLabelled(page.t("dictation.record"));
  await waitFor("the recording to run", () => showsRecording(page));
  assert.doesNotMatch(app.stderr, keptLine, "the first wind-up ended before the page recorded; the case needs more to keep");

  await listedAfterWindUps(app);

  assert.ok(await showsRecording(page), "the page no longer shows its recording");
  assert.equal((await streamsOf(app, "source-outputs")).length, 1,
    `the page shows its recording, but the program no longer captures the microphone; log:\n${app.stderr}`);
  const playing = run("paplay", ["--device=mic_feed", tone]);
  await waitFor("the level meter to move", () => page.evaluate(`(document.querySelector("meter")?.value ?? 0) > 0`));
  await saveScreenshot(app, "ends-wind-up-recording-after-two-page-ends.png");
  await playing;
  await page.clickLabelled(page.t("dictation.stop"));
  // No consent was given: a stopped recording makes the page ask.
  await waitFor("the consent question", () => page.evaluate("document.querySelector('dialog')?.open === true")).catch(async (e) => {
    throw new Error(`${e.message}; the screen says ${JSON.stringify(await screenMessages(page))}; log:\n${app.stderr}`);
  });
  assert.ok(!(await screenMessages(page)).some((m) => m.includes(page.t("errors.codes.notRecording"))));
  assert.equal((await app.invoke("unsent_list")).value.length, FILES, "the page's recording was moved under History");

  app.child.kill("SIGTERM");
  assert.deepEqual(await app.exit, { code: 0, signal: null }, app.stderr);
  const next = await App.start({ home });
  programs.push(next);
  const after = await next.invoke("unsent_list");
  assert.equal(after.ok, true, JSON.stringify(after));
  const recorded = after.value.filter((r) => r.seconds !== MINUTES * 60);
  assert.equal(after.value.length, FILES + 1, JSON.stringify(after.value));
  assert.equal(recorded.length, 1, JSON.stringify(after.value));
  assert.ok(recorded[0].seconds > 2, `the page's recording kept only ${recorded[0].seconds} s`);
});

test("a late wind-up leaves the next page's recording waiting for consent, and it is sent from there", {
  skip: skip || (!existsSync(fakeProviderBinary) && "the fake provider is not built"),
  timeout: 5 * MINUTE,
}, async (t) => {
  const provider = startFakeProvider(join(process.env.TALVIO_TEST_HOME ?? "/tmp", `fake-provider-wind-up-${process.pid}.jsonl`));
  t.after(() => provider.child.kill("SIGTERM"));
  const env = { TALVIO_PROVIDER_URLS: JSON.stringify({ mistral: `http://127.0.0.1:${await provider.port}/v1` }) };
  const { app, page } = await afterTwoPageEnds(t, env);
  assert.equal((await app.invoke("key_save", { group: "mistral", key: "e2e-mistral-key" })).ok, true);
  try {
    await page.clickIn("nav.label", "nav.dictation");
    await recordThroughPage(page, tone);
    await page.clickLabelled(page.t("dictation.stop"));
    await waitFor("the consent question", () => page.evaluate("document.querySelector('dialog')?.open === true"));
    assert.doesNotMatch(app.stderr, keptLine, "the first wind-up ended before the page's recording waited; the case needs more to keep");

    await listedAfterWindUps(app);
    await saveScreenshot(app, "ends-wind-up-consent-after-two-page-ends.png");
    await page.click("the Allow button", "dialog button", `(el) => el.textContent === ${JSON.stringify(page.t("consent.allow"))}`);
    await fieldShows(page, FAKE_TEXT).catch(async (e) => {
      throw new Error(`${e.message}; the screen says ${JSON.stringify(await screenMessages(page))}; log:\n${app.stderr}`);
    });
    assert.equal((await app.invoke("unsent_list")).value.length, FILES, "the sent recording is kept under History too");
  } finally {
    // The test keyring is shared by the whole session: leave it as found.
    await app.invoke("key_delete", { group: "mistral" });
  }
});
