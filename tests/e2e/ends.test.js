// Every way the program or its page ends keeps what the user made. Four
// recordings are held by the real app, from the test microphone: A waits for
// the consent question, B is being sent (the provider holds its answer), D
// is still recording; then the program or its page ends, and the next start
// (or the next page) lists A, B and D under History, each once, told apart
// by their lengths. The texts of the fields survive a page that dies again
// right after it took them back.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { App, MINUTE, endProcess, makeHome, saveScreenshot, sleep, successorOf, waitFor } from "./lib/app.js";
import { holdingProvider } from "./lib/holding-provider.js";
import { PageDriver } from "./lib/page-driver.js";
import { killRenderer, pageBack, streamsOf } from "./lib/renderer.js";

const run = promisify(execFile);
const tone = process.env.TALVIO_TEST_TONE_WAV;
const skip =
  (!process.env.DISPLAY && "no display") ||
  (!tone && "no test sound (scripts/env/pulse.sh)") ||
  (!process.env.TALVIO_TEST_KEYRING && "no test keyring (scripts/env/keyring.sh)");

// One recording of the tone played into the test microphone.
async function recordTone(app) {
  await app.clearEvents();
  const started = await app.invoke("recording_start");
  assert.deepEqual(started, { ok: true, value: null });
  await run("paplay", ["--device=mic_feed", tone]);
  await waitFor("a level above silence", async () =>
    (await app.events("recording://level")).some((e) => typeof e.payload === "number" && e.payload > 0));
}

// A, B and D as above; the lengths of A and B as their stops answered.
async function holdThree(app, provider) {
  await app.listen("recording://level");
  await recordTone(app);
  const a = await app.invoke("recording_stop");
  assert.equal(a.ok, true, JSON.stringify(a));
  const asked = await app.invoke("dictation_send", { source: { kind: "pending", id: a.value.id } });
  assert.deepEqual(asked, { ok: true, value: { kind: "needsConsent" } });

  assert.equal((await app.invoke("consent_set", { consent: true })).ok, true);
  await recordTone(app);
  const b = await app.invoke("recording_stop");
  assert.equal(b.ok, true, JSON.stringify(b));
  const before = provider.transcriptions.length;
  await app.cdp.evaluate(
    `(window.__e2eSend = window.__talvio.invoke("dictation_send", { source: { kind: "pending", id: ${b.value.id} } }), true)`,
  );
  await waitFor("B's upload held at the provider", () => provider.transcriptions.length === before + 1);

  await recordTone(app);
  return { a: a.value.seconds, b: b.value.seconds };
}

// A, B and D each once among the kept recordings.
function assertKept(listed, held, where) {
  assert.equal(listed.ok, true, JSON.stringify(listed));
  const seconds = listed.value.map((r) => r.seconds);
  assert.equal(seconds.length, 3, `${where}: kept ${JSON.stringify(listed.value)}`);
  const near = (x) => (s) => Math.abs(s - x) < 0.002;
  const ia = seconds.findIndex(near(held.a));
  const ib = seconds.findIndex((s, i) => i !== ia && near(held.b)(s));
  assert.ok(ia >= 0, `${where}: A (${held.a} s) not among ${seconds}`);
  assert.ok(ib >= 0, `${where}: B (${held.b} s) not among ${seconds}`);
  const d = seconds.filter((_, i) => i !== ia && i !== ib)[0];
  assert.ok(d > 1, `${where}: D kept only ${d} s`);
}

async function withProvider(t) {
  const provider = await holdingProvider();
  t.after(() => provider.close());
  return provider;
}

function providerEnv(provider) {
  return { TALVIO_PROVIDER_URLS: JSON.stringify({ mistral: `${provider.base}/v1` }) };
}

// The first program of a round, with the Mistral key in the test keyring
// (shared by the whole session: the last round deletes it).
async function startFirst(home, provider, env = {}) {
  const app = await App.start({ home, env: { ...providerEnv(provider), ...env } });
  const saved = await app.invoke("key_save", { group: "mistral", key: "e2e-mistral-key" });
  assert.equal(saved.ok, true, JSON.stringify(saved));
  return app;
}

// The first program ends by SIGTERM (its own wind-up finds nothing more to
// keep), and the next start lists each recording once.
async function stopAndList(t, first, home, provider, held, where) {
  first.child.kill("SIGTERM");
  assert.deepEqual(await first.exit, { code: 0, signal: null }, first.stderr);
  return listAfterRestart(t, home, provider, held, where);
}

// The next start with the same home lists what survived.
async function listAfterRestart(t, home, provider, held, where) {
  const second = await App.start({ home, env: providerEnv(provider) });
  t.after(() => second.stop());
  assertKept(await second.invoke("unsent_list"), held, where);
  return second;
}

function roundOf(t) {
  const home = makeHome();
  const programs = [];
  // The home goes once every program of the round has ended.
  t.after(async () => {
    for (const p of programs.reverse()) await p.stop();
    home.remove();
  });
  return { home, programs };
}

for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) {
  test(`${signal} keeps the recordings waiting, being sent and running`, { skip, timeout: 2 * MINUTE }, async (t) => {
    const provider = await withProvider(t);
    const { home, programs } = roundOf(t);
    const first = await startFirst(home, provider);
    programs.push(first);
    const held = await holdThree(first, provider);
    first.child.kill(signal);
    assert.deepEqual(await first.exit, { code: 0, signal: null }, first.stderr);
    programs.push(await listAfterRestart(t, home, provider, held, signal));
  });
}

test("the relaunch after an update keeps the recordings", { skip, timeout: 2 * MINUTE }, async (t) => {
  const provider = await withProvider(t);
  const { home, programs } = roundOf(t);
  const first = await startFirst(home, provider);
  programs.push(first);
  const held = await holdThree(first, provider);
  // Not awaited: the program may be gone before DevTools answers.
  first.cdp.evaluate("(window.__talvio.process.relaunch(), true)").catch(() => {});
  assert.deepEqual(await first.exit, { code: 0, signal: null }, first.stderr);
  const newPid = await successorOf(first, home);
  // Ended with the round's programs, before its home goes.
  programs.push({ stop: () => endProcess(newPid) });
  // The new process writes to the first one's standard error, which it
  // inherited: a start that fails says why there.
  const second = await App.attachTo(first.port, home, newPid).catch((e) => {
    const state = existsSync(`/proc/${newPid}`) ? "still runs" : "has ended";
    throw new Error(`${e.message}; the new process ${state}; the log of both:\n${first.stderr}`);
  });
  assertKept(await second.invoke("unsent_list"), held, "after the relaunch");
  second.cdp.close();
});

// An X server of the test's own, on the first free display number.
async function ownDisplay(t) {
  const child = spawn("Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  t.after(() => child.exitCode === null && child.kill("SIGKILL"));
  const number = await new Promise((ok, fail) => {
    let text = "";
    child.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) ok(text.trim());
    });
    child.on("exit", () => fail(new Error("Xvfb ended before it named its display")));
  });
  return { display: `:${number}`, child };
}

test("the display going away keeps the recordings, and the program ends without a crash", { skip, timeout: 2 * MINUTE }, async (t) => {
  const provider = await withProvider(t);
  const { home, programs } = roundOf(t);
  const x = await ownDisplay(t);
  const first = await startFirst(home, provider, { DISPLAY: x.display });
  programs.push(first);
  const held = await holdThree(first, provider);
  assert.ok((await streamsOf(first, "source-outputs")).length > 0, "the microphone is not open");
  x.child.kill("SIGTERM");
  const ended = await first.exit;
  assert.deepEqual(ended, { code: 1, signal: null }, first.stderr);
  assert.match(first.stderr, /keeping what is open/);
  programs.push(await listAfterRestart(t, home, provider, held, "after the display went away"));
});

test("a killed renderer keeps the recordings of its page, and the next page lists them", { skip, timeout: 2 * MINUTE }, async (t) => {
  const provider = await withProvider(t);
  const { home, programs } = roundOf(t);
  const first = await startFirst(home, provider);
  programs.push(first);
  const held = await holdThree(first, provider);
  const old = await killRenderer(first);
  assert.equal((await pageBack(first, old)).ok, true);
  assertKept(await first.invoke("unsent_list"), held, "on the next page");
  assert.deepEqual(await streamsOf(first, "source-outputs"), []);
  const page = new PageDriver(first);
  await page.ready();
  await page.openSection("history");
  await waitFor("the kept recordings listed", () =>
    page.evaluate(`[...document.querySelectorAll("h2, h3")].some((h) => h.textContent === ${JSON.stringify(page.t("history.unsent"))})`),
  );
  await saveScreenshot(first, "ends-history-after-renderer-kill.png");
  programs.push(await stopAndList(t, first, home, provider, held, "after the renderer kill and a restart"));
});

test("a reload of the page stops its microphone and its reading and keeps its recordings", { skip, timeout: 2 * MINUTE }, async (t) => {
  const provider = await withProvider(t);
  const { home, programs } = roundOf(t);
  const first = await startFirst(home, provider);
  programs.push(first);
  const held = await holdThree(first, provider);
  // A reading of two parts: the first sounds, the second is held.
  const reading = ["First", "Second"].map((w) => `${w} ${"word ".repeat(480).trim()}.`).join("\n\n");
  await first.cdp.evaluate(`(window.__e2eRead = window.__talvio.invoke("speech_read", { text: ${JSON.stringify(reading)} }), true)`);
  await waitFor("the second part asked for", () => provider.speeches.length === 2);
  await waitFor("the reading in the sound server", async () => (await streamsOf(first, "sink-inputs")).length > 0);

  await first.cdp.send("Page.reload", {});
  first.cdp.close();
  await first.attach();
  await waitFor("the microphone closed", async () => (await streamsOf(first, "source-outputs")).length === 0);
  // The reading was stopped: it hung up on the part it was waiting for.
  await waitFor("the held part hung up", () => provider.hungUp.length === 1);
  assert.equal((await first.invoke("recording_stop")).error?.code, "notRecording");
  assertKept(await first.invoke("unsent_list"), held, "after the reload");
  const second = await stopAndList(t, first, home, provider, held, "after the reload and a restart");
  programs.push(second);
  // The test keyring is shared by the whole session: leave it as found.
  await second.invoke("key_delete", { group: "mistral" });
});

// The text field of a section, found by its label.
const byLabel = (page, section) => `(el) => el.labels?.[0]?.textContent === ${JSON.stringify(page.t(`${section}.textLabel`))}`;
const fieldText = (page, section) =>
  page.evaluate(`[...document.querySelectorAll("textarea")].find(${byLabel(page, section)})?.value ?? null`);

test("the texts survive a second renderer death 100 ms after the new page took them", { skip, timeout: 2 * MINUTE }, async (t) => {
  const { home, programs } = roundOf(t);
  const app = await App.start({ home });
  programs.push(app);
  let page = new PageDriver(app);
  await page.ready();
  await page.click("the dictation field", "textarea", byLabel(page, "dictation"));
  const typed = "words from before both deaths";
  await page.typeText(typed);
  const draft = join(home.dataFolder, "draft.tlvd");
  await waitFor("the draft", () => existsSync(draft));

  let old = await killRenderer(app);
  assert.equal((await pageBack(app, old)).ok, true);
  page = new PageDriver(app);
  await waitFor("the text back", async () => (await fieldText(page, "dictation")) === typed);
  // The page has taken the draft; it dies again before it could have
  // written anything of its own.
  await sleep(100);
  old = await killRenderer(app);
  assert.equal((await pageBack(app, old)).ok, true);
  page = new PageDriver(app);
  await waitFor("the text back after the second death", async () => (await fieldText(page, "dictation")) === typed);
  await saveScreenshot(app, "ends-texts-after-second-death.png");
});
