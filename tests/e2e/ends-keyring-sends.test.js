// A keyring frozen before the start, and what waits on it: eight recordings
// kept under History sent at once, and the page's writes of the texts.
// Neither holds the commands that need no keyring; the sends wait for one
// ask of the keyring, whose end (it gives up) answers them all within one
// bound of each other, and once it answers each recording is uploaded
// once; a write whose key does not come is answered at once, its texts held
// in the back-end, so that a renderer killed meanwhile loses nothing.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { MINUTE, endedWithin, saveScreenshot, waitFor } from "./lib/app.js";
import { PageDriver, providerLog } from "./lib/page-driver.js";
import { fieldShows, fieldText, typeInto } from "./lib/fields.js";
import { toneWav } from "./lib/holding-provider.js";
import { haveKeyringTools, keyringHome } from "./lib/keyring.js";
import { providerHome } from "./lib/provider-home.js";
import { killRenderer, pageBack } from "./lib/renderer.js";

const run = promisify(execFile);
const haveMonitor = async () => {
  try {
    await run("sh", ["-c", "command -v dbus-monitor"]);
    return true;
  } catch {
    return false;
  }
};
const skip =
  (!process.env.DISPLAY && "no display") ||
  (!process.env.TALVIO_TEST_TONE_WAV && "no sound server (scripts/env/pulse.sh)") ||
  (!(await haveKeyringTools()) && "no dbus-daemon, gnome-keyring-daemon or gdbus") ||
  (!(await haveMonitor()) && "no dbus-monitor");

const END_LIMIT_MS = 30000;
// A command that needs no keyring answers in milliseconds.
const ANSWER_LIMIT_MS = 5000;
// How long the program's credential store waits for the keyring before it
// gives up on an ask (CredentialKeyStore::kDefaultTimeout).
const BOUND_MS = 10000;
const SENDS = 8;
const TRANSCRIBE = "/v1/audio/transcriptions";

async function timed(app, command, args = {}) {
  const began = Date.now();
  const answer = await app.invoke(command, args);
  assert.equal(answer.ok, true, `${command}: ${JSON.stringify(answer)}`);
  return { command, ms: Date.now() - began };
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

const sendAll = (app, ids) =>
  Promise.all(ids.map(async (id) => {
    const answer = await app.invoke("dictation_send", { source: { kind: "unsent", id } });
    return { answer, at: Date.now() };
  }));

// A home with ${SENDS} recordings kept under History by a first start
// (sending was declined), each of its own length, so that each upload says
// which recording it was; the program is ended again.
async function keptUnderHistory(t) {
  const { keyring, home, logFile, start, atEnd } = await providerHome(t);
  const first = await start();
  await new PageDriver(first).ready();
  assert.equal((await first.invoke("key_save", { group: "mistral", key: "e2e-mistral-key" })).ok, true);
  assert.equal((await first.invoke("consent_set", { consent: false })).ok, true);
  for (let i = 0; i < SENDS; i++) {
    const wav = join(home.root, `tone-${i}.wav`);
    writeFileSync(wav, toneWav(2 + i, 16000));
    const opened = await first.invoke("file_open", { path: wav });
    assert.equal(opened.ok, true, JSON.stringify(opened));
    const sent = await first.invoke("dictation_send", { source: { kind: "pending", id: opened.value.id } });
    assert.equal(sent.value?.kind, "held", JSON.stringify(sent));
  }
  first.child.kill("SIGTERM");
  assert.deepEqual(await endedWithin(first, END_LIMIT_MS), { code: 0, signal: null }, first.stderr);
  const watchCalls = async () => {
    const watch = await keyring.watchCalls();
    atEnd(() => watch.stop());
    return watch;
  };
  return { keyring, start, logFile, watchCalls };
}

const uploadSizes = (logFile) =>
  providerLog(logFile)
    .filter((r) => r.method === "POST" && r.path === TRANSCRIBE)
    .map((u) => u.parts?.find((p) => p.name === "file")?.size);

// The sends on a keyring that stays frozen: its one ask gives up, and that
// answers every send, within one bound of each other.
async function failedOnOneAsk(sends, watch) {
  const failed = await sends;
  for (const { answer } of failed) {
    assert.equal(answer.ok, false, JSON.stringify(answer));
    assert.match(answer.error.message, /did not answer|credential/, JSON.stringify(answer));
  }
  const times = failed.map((f) => f.at);
  const spread = Math.max(...times) - Math.min(...times);
  console.log(`the sends answered within ${spread} ms of each other; the keyring was asked ${watch.calls().length} time(s)`);
  assert.ok(spread < BOUND_MS, `the sends answered ${spread} ms apart: one ask each, one after another`);
  assert.equal(watch.calls().length, 1, `the keyring was asked:\n${watch.calls().join("\n")}`);
}

// Sent again with the keyring back: each of the ${SENDS} recordings has gone
// out once in all.
async function uploadedOnceEach(app, ids, logFile) {
  const sent = await sendAll(app, ids);
  for (const { answer } of sent) assert.equal(answer.value?.kind, "transcribed", JSON.stringify(answer));
  const sizes = uploadSizes(logFile);
  assert.equal(sizes.length, SENDS, JSON.stringify(sizes));
  assert.equal(new Set(sizes).size, SENDS, `a recording was uploaded twice: ${JSON.stringify(sizes)}`);
}

test(`${SENDS} History sends on a keyring frozen from the start hold no command, wait for one ask and are each uploaded once`, { skip, timeout: 4 * MINUTE }, async (t) => {
  const { keyring, start, logFile, watchCalls } = await keptUnderHistory(t);
  const watch = await watchCalls();
  keyring.freeze();
  const app = await start();
  const page = new PageDriver(app);
  await page.ready();
  const ids = (await app.invoke("unsent_list")).value.map((r) => r.id);
  assert.equal(ids.length, SENDS, JSON.stringify(ids));
  assert.equal((await app.invoke("consent_set", { consent: true })).ok, true);

  // All sent at once (from the page: a page load would drop their
  // answers); meanwhile the commands that need no keyring.
  const sends = sendAll(app, ids);
  const figures = await answers(app);
  console.log(`${SENDS} History sends on a frozen keyring: ${figures.map((f) => `${f.command} ${f.ms} ms`).join(", ")}`);
  for (const f of figures) assert.ok(f.ms < ANSWER_LIMIT_MS, `${f.command} took ${f.ms} ms; log:\n${app.stderr}`);

  await failedOnOneAsk(sends, watch);
  assert.equal(providerLog(logFile).filter((r) => r.path === TRANSCRIBE).length, 0, "a send went out without its key");
  await saveScreenshot(app, "ends-keyring-sends-frozen.png");

  // The keyring back: sent again, each recording goes out once, and every
  // one is still kept (the page has not confirmed their texts).
  keyring.thaw();
  await uploadedOnceEach(app, ids, logFile);
  assert.equal((await app.invoke("unsent_list")).value.length, SENDS);
  app.child.kill("SIGTERM");
  assert.deepEqual(await endedWithin(app, END_LIMIT_MS), { code: 0, signal: null }, app.stderr);
});

// The data key fetched by a first send, then the keyring frozen: the other
// sends wait for the API key, each reading it from the keyring. They wait
// for one ask all the same, its end answers them within one bound of each
// other, and once the keyring is back each recording is uploaded once.
test(`${SENDS - 1} History sends on a keyring frozen after a first send wait for one ask of the API key and are each uploaded once`, { skip, timeout: 4 * MINUTE }, async (t) => {
  const { keyring, start, logFile, watchCalls } = await keptUnderHistory(t);
  const app = await start();
  await new PageDriver(app).ready();
  const ids = (await app.invoke("unsent_list")).value.map((r) => r.id);
  assert.equal(ids.length, SENDS, JSON.stringify(ids));
  assert.equal((await app.invoke("consent_set", { consent: true })).ok, true);
  const [firstId, ...rest] = ids;
  const firstSend = await app.invoke("dictation_send", { source: { kind: "unsent", id: firstId } });
  assert.equal(firstSend.value?.kind, "transcribed", JSON.stringify(firstSend));

  const watch = await watchCalls();
  keyring.freeze();
  const sends = sendAll(app, rest);
  const figures = await answers(app);
  for (const f of figures) assert.ok(f.ms < ANSWER_LIMIT_MS, `${f.command} took ${f.ms} ms; log:\n${app.stderr}`);
  await failedOnOneAsk(sends, watch);
  assert.equal(uploadSizes(logFile).length, 1, "a send went out without its key");

  keyring.thaw();
  await uploadedOnceEach(app, rest, logFile);
  app.child.kill("SIGTERM");
  assert.deepEqual(await endedWithin(app, END_LIMIT_MS), { code: 0, signal: null }, app.stderr);
});

// A first start leaves the key stored and no draft file; the keyring is
// frozen and the program started again.
async function frozenWithoutADraft(t) {
  const { keyring, start } = await keyringHome(t);
  const first = await start();
  await new PageDriver(first).ready();
  first.child.kill("SIGTERM");
  assert.deepEqual(await endedWithin(first, END_LIMIT_MS), { code: 0, signal: null }, first.stderr);
  keyring.freeze();
  const app = await start();
  const page = new PageDriver(app);
  await page.ready();
  await page.clickIn("nav.label", "nav.dictation");
  return { keyring, start, app, page };
}

// The texts the back-end holds for the page shown, on no disk yet.
const heldInTheBackEnd = async (app, text) => {
  const taken = await app.invoke("draft_take");
  return taken.ok && taken.value?.held === true && taken.value.dictation === text;
};

test("a renderer killed while the writes wait for the key loses nothing: each write was answered, its texts held", { skip, timeout: 3 * MINUTE }, async (t) => {
  const { keyring, app, page } = await frozenWithoutADraft(t);
  // Held long before the keyring's ask gives up (BOUND_MS): the writes do
  // not wait for it.
  await typeInto(page, "first words");
  await waitFor("the first words held in the back-end", () => heldInTheBackEnd(app, "first words"), ANSWER_LIMIT_MS);
  // Not held back behind the first write: the next one is answered too.
  await typeInto(page, " and more");
  const both = "first words and more";
  await waitFor("both held in the back-end", () => heldInTheBackEnd(app, both), ANSWER_LIMIT_MS);

  const old = await killRenderer(app);
  assert.equal((await pageBack(app, old)).ok, true);
  const next = new PageDriver(app);
  await next.ready();
  await fieldShows(next, both).catch(async (e) => {
    throw new Error(`${e.message}; it holds ${JSON.stringify(await fieldText(next))}; log:\n${app.stderr}`);
  });
  await saveScreenshot(app, "ends-keyring-sends-renderer-killed.png");

  keyring.thaw();
  await waitFor("the texts written once the key came", async () => {
    const taken = await app.invoke("draft_take");
    return taken.ok && taken.value?.dictation === both && taken.value.held === undefined;
  });
  app.child.kill("SIGTERM");
  assert.deepEqual(await endedWithin(app, END_LIMIT_MS), { code: 0, signal: null }, app.stderr);
  assert.doesNotMatch(app.stderr, /are lost/, app.stderr);
});
