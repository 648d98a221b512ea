// Recordings the real app holds in memory, made from the test microphone:
// A is stopped and waits for the consent question, D is still recording.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { saveScreenshot, waitFor } from "./app.js";
import { fieldShows } from "./fields.js";
import { PageDriver } from "./page-driver.js";

const run = promisify(execFile);

// One recording of `wav` played into the test microphone, left running.
export async function recordInto(app, wav) {
  await app.clearEvents();
  assert.deepEqual(await app.invoke("recording_start"), { ok: true, value: null });
  await run("paplay", ["--device=mic_feed", wav]);
  await waitFor("a level above silence", async () =>
    (await app.events("recording://level")).some((e) => typeof e.payload === "number" && e.payload > 0));
}

// A and D as above (consent not given); A's length as its stop answered.
export async function holdWaitingAndRecording(app, wav) {
  await app.listen("recording://level");
  await recordInto(app, wav);
  const a = await app.invoke("recording_stop");
  assert.equal(a.ok, true, JSON.stringify(a));
  const asked = await app.invoke("dictation_send", { source: { kind: "pending", id: a.value.id } });
  assert.deepEqual(asked, { ok: true, value: { kind: "needsConsent" } });
  await recordInto(app, wav);
  return a.value.seconds;
}

// The kept recordings are A and D, each once.
export function assertKeptTwo(listed, a, where) {
  assert.equal(listed.ok, true, JSON.stringify(listed));
  const seconds = listed.value.map((r) => r.seconds).sort((x, y) => x - y);
  assert.equal(seconds.length, 2, `${where}: kept ${JSON.stringify(listed.value)}`);
  assert.ok(seconds.some((s) => Math.abs(s - a) < 0.002), `${where}: A (${a} s) not among ${seconds}`);
  assert.ok(seconds.every((s) => s > 1), `${where}: a recording kept short: ${seconds}`);
}

// The program started after an end shows the texts typed before it and
// lists the kept recordings under History; `log` is the ended program's,
// for a failure's message; the screenshot is taken of History.
export async function nextStartShows(app, typed, log, shot) {
  const page = new PageDriver(app);
  await page.ready();
  await fieldShows(page, typed).catch((e) => {
    throw new Error(`${e.message}; the first program's log:\n${log}`);
  });
  await page.openSection("history");
  await waitFor("the kept recordings listed", () =>
    page.evaluate(`[...document.querySelectorAll("h2, h3")].some((h) => h.textContent === ${JSON.stringify(page.t("history.unsent"))})`));
  await saveScreenshot(app, shot);
}
