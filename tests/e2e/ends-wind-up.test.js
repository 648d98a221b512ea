// A long wind-up with two page ends: the page holds many long opened files,
// is reloaded, and the next page is reloaded again while the first page's
// wind-up is still writing them, so a second wind-up waits behind it. The
// page after that records through its own Record button meanwhile. The
// late wind-ups take nothing of it: it stays recording, its Stop works
// (the page goes on to ask for consent), the kept list holds only the
// opened files, and the program's end keeps the new recording too.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { App, makeHome, saveScreenshot, waitFor } from "./lib/app.js";
import { PageDriver } from "./lib/page-driver.js";
import { streamsOf } from "./lib/renderer.js";
import { screenMessages, showsRecording } from "./lib/fields.js";

const run = promisify(execFile);
const tone = process.env.TALVIO_TEST_TONE_WAV;
const skip = (!process.env.DISPLAY && "no display") || (!tone && "no test sound (scripts/env/pulse.sh)");

// Enough to keep the first wind-up writing while two pages load.
const FILES = 12;
const MINUTES = 30;

// `seconds` of a 440 Hz tone as a 16 kHz mono 16-bit WAV (the rate the
// program holds recordings at, so opening it costs no conversion).
function toneWav(seconds) {
  const rate = 16000;
  const second = Buffer.alloc(rate * 2);
  for (let i = 0; i < rate; i++) second.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), i * 2);
  const header = Buffer.alloc(44);
  const bytes = rate * 2 * seconds;
  header.write("RIFF", 0);
  header.writeUInt32LE(36 + bytes, 4);
  header.write("WAVEfmt ", 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36);
  header.writeUInt32LE(bytes, 40);
  return Buffer.concat([header, ...Array(seconds).fill(second)]);
}

// Reloads the page and waits until the next document has its bridge.
async function reload(app) {
  await app.cdp.evaluate("(window.__e2eBeforeReload = true)");
  await app.cdp.send("Page.reload", {});
  await waitFor("the next document", () =>
    app.cdp.evaluate("window.__e2eBeforeReload === undefined && typeof window.__talvio === 'object'"));
  app.cdp.close();
  await app.attach();
}

const keptLine = new RegExp(`kept ${FILES} recordings under History`);

test("a late wind-up takes nothing of the page after the next one", { skip, timeout: 240000 }, async (t) => {
  const home = makeHome();
  const programs = [];
  t.after(async () => {
    for (const p of programs.reverse()) await p.stop();
    home.remove();
  });
  const file = join(home.root, "long.wav");
  writeFileSync(file, toneWav(MINUTES * 60));
  const app = await App.start({ home });
  programs.push(app);
  await new PageDriver(app).ready();
  for (let i = 0; i < FILES; i++) {
    const opened = await app.invoke("file_open", { path: file });
    assert.equal(opened.ok, true, JSON.stringify(opened));
    assert.equal(opened.value.seconds, MINUTES * 60);
  }

  await reload(app); // the first page ends: its wind-up keeps the files
  await reload(app); // the second ends while that one writes
  const page = new PageDriver(app);
  await page.ready();
  await page.clickIn("nav.label", "nav.dictation");
  await page.clickLabelled(page.t("dictation.record"));
  await waitFor("the recording to run", () => showsRecording(page));
  assert.doesNotMatch(app.stderr, keptLine, "the first wind-up ended before the page recorded; the case needs more to keep");

  // The list waits for both wind-ups.
  await waitFor("the first wind-up's end", () => keptLine.test(app.stderr), 120000);
  const listed = await app.invoke("unsent_list");
  assert.equal(listed.ok, true, JSON.stringify(listed));
  assert.deepEqual(listed.value.map((r) => r.seconds), Array(FILES).fill(MINUTES * 60), JSON.stringify(listed.value));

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
