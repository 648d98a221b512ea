// Kept recordings are the user's: the program deletes none. When the
// credential store lost the data key and the start made a new one, every
// kept recording stays on disk and listed though it does not open, the log
// names each once, and the first key back opens every one. A send that
// fails with nowhere to keep its recording (the data disk full, the spare
// folder refused) holds it as an end would: listed as held, the page's
// notice shown, kept under its id by itself once room returns, and named
// at the end when it never was. A copy that an earlier version set aside
// goes with the recording it copies, so that what the user deleted or sent
// never comes back.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { endedWithin, saveScreenshot, waitFor } from "./lib/app.js";
import { PageDriver, providerLog } from "./lib/page-driver.js";
import { screenMessages, typeInto } from "./lib/fields.js";
import { failingProvider } from "./lib/failing-provider.js";
import { toneWav } from "./lib/holding-provider.js";
import { haveKeyringTools, privateKeyring } from "./lib/keyring.js";
import { keyringHolds } from "./lib/keyring-items.js";
import { clearSecret, haveSecretTool, secretOf, storeSecret } from "./lib/keyring-secret.js";
import { waitNotice } from "./lib/notices.js";
import { providerHome } from "./lib/provider-home.js";
import { homeOnSmallDisk } from "./lib/tmpfs.js";

const run = promisify(execFile);
const skip =
  (!process.env.DISPLAY && "no display") ||
  (!(await haveKeyringTools()) && "no dbus-daemon, gnome-keyring-daemon or gdbus") ||
  (!(await haveSecretTool()) && "no secret-tool");
const END_LIMIT_MS = 30000;
const KEPT = 5;
const FAKE_TEXT = "hello from the fake provider";

const inFolder = (folder) => (existsSync(folder) ? readdirSync(folder) : []);
const sealedIn = (folder) => inFolder(folder).filter((n) => n.endsWith(".tlva"));

async function terminated(app) {
  app.child.kill("SIGTERM");
  return endedWithin(app, END_LIMIT_MS);
}

test("a data key the credential store lost: every kept recording stays and the first key back opens each", { skip, timeout: 300000 }, async (t) => {
  const { keyring, home, logFile, start } = await providerHome(t);
  const wav = join(home.root, "tone.wav");
  writeFileSync(wav, toneWav(2, 16000));
  const unsentFolder = join(home.dataFolder, "unsent");

  // Five recordings kept on disk: sending was declined.
  const first = await start();
  await new PageDriver(first).ready();
  assert.equal((await first.invoke("key_save", { group: "mistral", key: "e2e-mistral-key" })).ok, true);
  assert.equal((await first.invoke("consent_set", { consent: false })).ok, true);
  for (let i = 0; i < KEPT; i++) {
    const opened = await first.invoke("file_open", { path: wav });
    assert.equal(opened.ok, true, JSON.stringify(opened));
    const sent = await first.invoke("dictation_send", { source: { kind: "pending", id: opened.value.id } });
    assert.equal(sent.value?.kind, "held", JSON.stringify(sent));
  }
  const kept = (await first.invoke("unsent_list")).value.map((r) => r.id);
  assert.equal(kept.length, KEPT, JSON.stringify(kept));
  assert.deepEqual(await terminated(first), { code: 0, signal: null }, first.stderr);

  // The keyring loses the data key; the next start seals with a new one.
  const firstKey = await secretOf(keyring, "unsent-key");
  assert.equal(firstKey.length, 32);
  await clearSecret(keyring, "unsent-key");
  const second = await start();
  const page = new PageDriver(second);
  await page.ready();
  await page.clickIn("nav.label", "nav.dictation");
  await typeInto(page, "written with a new key");
  await waitFor("the new data key", async () => (await keyringHolds(keyring, "unsent-key")) &&
    !(await secretOf(keyring, "unsent-key")).equals(firstKey));
  assert.equal((await second.invoke("consent_set", { consent: true })).ok, true);

  // Each one sent from History, as the user would: none opens.
  await page.clickIn("nav.label", "nav.history");
  const send = JSON.stringify(page.t("history.send"));
  for (let i = 0; i < KEPT; i++) {
    await waitFor("History idle", () =>
      page.evaluate(`[...document.querySelectorAll("button")].filter((b) => b.textContent === ${send}).every((b) => b.getAttribute("aria-disabled") === "false")`));
    await page.click(`the Send button of kept recording ${i + 1}`, "button",
      `(el) => [...document.querySelectorAll("button")].filter((b) => b.textContent === ${send})[${i}] === el`);
    await waitFor(`the log naming ${kept[i]}`, () => second.stderr.includes(`${kept[i]}.tlva does not open with the data key at hand`));
  }
  const listed = await second.invoke("unsent_list");
  assert.deepEqual(listed.value?.map((r) => r.id), kept, `log:\n${second.stderr}`);
  assert.deepEqual(sealedIn(unsentFolder).sort(), kept.map((id) => `${id}.tlva`).sort());
  assert.deepEqual(inFolder(unsentFolder).filter((n) => n.includes("unreadable")), []);
  for (const id of kept) {
    assert.equal(second.stderr.split(`${id}.tlva does not open`).length - 1, 1, `not named once: ${id}\n${second.stderr}`);
  }
  await saveScreenshot(second, "recordings-kept-other-key-history.png");
  assert.equal(providerLog(logFile).filter((r) => r.method === "POST").length, 0, "a recording that does not open was sent");
  assert.deepEqual(await terminated(second), { code: 0, signal: null }, second.stderr);

  // The first key back: every one opens and is sent.
  await storeSecret(keyring, "unsent-key", firstKey);
  assert.ok((await secretOf(keyring, "unsent-key")).equals(firstKey));
  const third = await start();
  await new PageDriver(third).ready();
  for (const id of kept) {
    const sent = await third.invoke("dictation_send", { source: { kind: "unsent", id } });
    assert.deepEqual(sent, { ok: true, value: { kind: "transcribed", text: FAKE_TEXT } }, `${id}; log:\n${third.stderr}`);
  }
});

// A copy of a kept recording that an earlier version set aside beside it
// ("{id}.tlva.unreadable-<seconds>"), in the data folder or in the spare
// folder with the recording: listed once. The copy goes with the
// recording: when the start moves it from the spare folder, when the user
// deletes it from History, or sends it there and its text is kept. The next
// start lists nothing of it, and nothing is uploaded a second time.
const ASIDE_SECONDS = 1700000000;
for (const { where, how } of [
  { where: "data", how: "delete" },
  { where: "data", how: "send" },
  { where: "spare", how: "delete" },
  { where: "spare", how: "send" },
]) {
  const title = `a copy set aside in the ${where} folder goes once the recording is ${how === "send" ? "sent" : "deleted"} and never comes back`;
  test(title, { skip, timeout: 300000 }, async (t) => {
    const { keyring, home, logFile, start } = await providerHome(t);
    const uploads = () => providerLog(logFile).filter((r) => r.method === "POST").length;
    const wav = join(home.root, "tone.wav");
    writeFileSync(wav, toneWav(2, 16000));
    const dataUnsent = join(home.dataFolder, "unsent");
    const spareUnsent = join(home.spare, "unsent");
    const aside = () => [...inFolder(dataUnsent), ...inFolder(spareUnsent)].filter((n) => n.includes(".unreadable-"));

    // One recording kept: sending was declined.
    const first = await start();
    await new PageDriver(first).ready();
    assert.equal((await first.invoke("key_save", { group: "mistral", key: "e2e-mistral-key" })).ok, true);
    assert.equal((await first.invoke("consent_set", { consent: false })).ok, true);
    const opened = await first.invoke("file_open", { path: wav });
    assert.equal(opened.ok, true, JSON.stringify(opened));
    const held = await first.invoke("dictation_send", { source: { kind: "pending", id: opened.value.id } });
    assert.equal(held.value?.kind, "held", JSON.stringify(held));
    const [id] = (await first.invoke("unsent_list")).value.map((r) => r.id);
    assert.deepEqual(await terminated(first), { code: 0, signal: null }, first.stderr);

    // As an earlier version left it: a second copy set aside beside the
    // recording, both in the spare folder (private, as the program makes it)
    // or both in the data folder.
    const kept = join(dataUnsent, `${id}.tlva`);
    const folder = where === "spare" ? spareUnsent : dataUnsent;
    if (where === "spare") {
      mkdirSync(home.spare, { mode: 0o700 });
      mkdirSync(spareUnsent, { mode: 0o700 });
      copyFileSync(kept, join(spareUnsent, `${id}.tlva`));
      rmSync(kept);
    }
    const copy = join(folder, `${id}.tlva.unreadable-${ASIDE_SECONDS}`);
    copyFileSync(join(folder, `${id}.tlva`), copy);

    // Listed once; a copy in the spare folder goes as its recording moves.
    const second = await start();
    const page = new PageDriver(second);
    await page.ready();
    await waitFor("the copy judged", () => second.stderr.includes(`${copy}, set aside by an earlier version, is a copy of `));
    if (where === "spare") {
      await waitFor("the copy gone with the move", () => second.stderr.includes(`removed ${copy}, a copy of the kept recording `));
      assert.deepEqual(inFolder(spareUnsent), []);
      assert.deepEqual(sealedIn(dataUnsent), [`${id}.tlva`]);
    }
    assert.deepEqual((await second.invoke("unsent_list")).value?.map((r) => r.id), [id]);
    await page.openSection("history");
    const button = (key) => `[...document.querySelectorAll("button")].filter((b) => b.textContent === ${JSON.stringify(page.t(key))})`;
    await waitFor("one Not sent row", () => page.evaluate(`${button("history.send")}.length === 1`));

    if (how === "delete") {
      await page.click("Delete of the kept recording", "button", `(el) => el === ${button("history.delete")}[0]`);
      await page.click("the confirming Delete", "button", `(el) => el === ${button("history.deleteConfirm")}[0]`);
      await waitFor("the recording deleted", async () => (await second.invoke("unsent_list")).value.length === 0);
    } else {
      assert.equal((await second.invoke("consent_set", { consent: true })).ok, true);
      await waitFor("History idle", () => page.evaluate(`${button("history.send")}.every((b) => b.getAttribute("aria-disabled") === "false")`));
      await page.click("Send of the kept recording", "button", `(el) => el === ${button("history.send")}[0]`);
      await waitFor("the text in the field", () =>
        page.evaluate(`document.querySelector('textarea')?.value.includes(${JSON.stringify(FAKE_TEXT)}) === true`));
      // It leaves the kept list once the draft holding its text is written.
      await waitFor("the sent recording to leave the kept list", async () => (await second.invoke("unsent_list")).value.length === 0);
    }
    assert.deepEqual(aside(), [], `log:\n${second.stderr}`);
    assert.equal(uploads(), how === "send" ? 1 : 0);
    assert.deepEqual(await terminated(second), { code: 0, signal: null }, second.stderr);

    // The next start lists nothing of it, and a Send has nothing to send.
    const third = await start();
    const again = new PageDriver(third);
    await again.ready();
    assert.deepEqual((await third.invoke("unsent_list")).value, []);
    await again.openSection("history");
    assert.equal(await again.evaluate(`${button("history.send")}.length`), 0);
    assert.doesNotMatch(third.stderr, /is listed again/);
    assert.deepEqual([...sealedIn(dataUnsent), ...sealedIn(spareUnsent)], []);
    assert.equal(uploads(), how === "send" ? 1 : 0);
  });
}

// A home on a small data disk whose spare folder is open to other users
// (refused), a keyring of its own and a provider that fails every
// transcription; null when mounting a tmpfs is refused here.
async function nowhereToKeep(t) {
  const provider = await failingProvider(500);
  t.after(() => provider.close());
  let keyring = null;
  const shared = (h) => {
    const folder = join(h.root, "shared-spare");
    mkdirSync(folder, { recursive: true });
    chmodSync(folder, 0o777);
    return folder;
  };
  const disk = await homeOnSmallDisk(t, 2048, {
    env: (h) => ({ ...keyring.env, TALVIO_SPARE_DIR: shared(h), TALVIO_PROVIDER_URLS: JSON.stringify({ mistral: `${provider.base}/v1` }) }),
  });
  if (!disk) return null;
  // Closed after the programs end (the home's clean-up was added first).
  keyring = await privateKeyring();
  t.after(() => keyring.close());
  const app = await disk.start();
  const page = new PageDriver(app);
  await page.ready();
  assert.equal((await app.invoke("key_save", { group: "mistral", key: "e2e-mistral-key" })).ok, true);
  assert.equal((await app.invoke("consent_set", { consent: true })).ok, true);
  await app.listen("recording://level");
  disk.data.fill();
  return { ...disk, app, page, provider };
}

const levelAboveSilence = (app) =>
  waitFor("a level above silence", async () =>
    (await app.events("recording://level")).some((e) => typeof e.payload === "number" && e.payload > 0));

test("a failed send with nowhere to keep the recording: held and shown, kept under its id once room returns", { skip, timeout: 300000 }, async (t) => {
  const setup = await nowhereToKeep(t);
  if (!setup) return t.skip("mounting a tmpfs is refused here");
  const { app, page, data, home, start, wav, provider } = setup;

  // Recorded and sent through the page; the service fails.
  await page.clickIn("nav.label", "nav.dictation");
  await app.clearEvents();
  await page.clickLabelled(page.t("dictation.record"));
  await run("paplay", ["--device=mic_feed", wav]);
  await levelAboveSilence(app);
  await page.clickLabelled(page.t("dictation.stop"));
  await waitNotice(page, "notices.recordingsUnkept", app);
  assert.equal(provider.transcriptions, 1);
  const listed = await app.invoke("unsent_list");
  assert.equal(listed.ok, true, JSON.stringify(listed));
  assert.deepEqual(listed.value.map((r) => r.held), [true], `not listed as held: ${JSON.stringify(listed.value)}`);
  const id = listed.value[0].id;
  assert.match(app.stderr, /could not keep recording \d+: .*it is held in memory/);
  // The page's sentence names the storage failure and where the recording
  // waits, not the service's reason as if it were the disk's.
  const said = (await screenMessages(page)).join(" | ");
  assert.ok(said.includes(page.t("errors.kept")), said);
  assert.doesNotMatch(said, /overloaded/);
  await saveScreenshot(app, "recordings-held-send-failed.png");

  // Room again: the retry keeps it by itself, under the id it was listed as.
  data.unfill();
  await waitNotice(page, "notices.recordingsUnkept", app, false);
  const kept = await app.invoke("unsent_list");
  assert.deepEqual(kept.value, [{ id, createdAt: listed.value[0].createdAt, seconds: listed.value[0].seconds }], JSON.stringify(kept));
  assert.deepEqual(sealedIn(join(home.dataFolder, "unsent")), [`${id}.tlva`]);
  await saveScreenshot(app, "recordings-held-kept-when-room-returned.png");

  // On disk now: a crash loses nothing.
  app.child.kill("SIGKILL");
  await app.exit;
  const second = await start();
  await new PageDriver(second).ready();
  assert.deepEqual((await second.invoke("unsent_list")).value?.map((r) => r.id), [id], `log:\n${app.stderr}`);
});

test("a failed send with nowhere to keep the recording: the answer says so, and the end names it, exit 1", { skip, timeout: 300000 }, async (t) => {
  const setup = await nowhereToKeep(t);
  if (!setup) return t.skip("mounting a tmpfs is refused here");
  const { app, wav } = setup;
  assert.deepEqual(await app.invoke("recording_start"), { ok: true, value: null });
  await run("paplay", ["--device=mic_feed", wav]);
  await levelAboveSilence(app);
  const stopped = await app.invoke("recording_stop");
  assert.equal(stopped.ok, true, JSON.stringify(stopped));
  const sent = await app.invoke("dictation_send", { source: { kind: "pending", id: stopped.value.id } });
  assert.equal(sent.ok, false, JSON.stringify(sent));
  assert.equal(sent.error.code, "storage", JSON.stringify(sent));
  assert.match(sent.error.detail, /overloaded/, JSON.stringify(sent));
  assert.equal(sent.error.pending, undefined, JSON.stringify(sent));
  const listed = await app.invoke("unsent_list");
  assert.deepEqual(listed.value?.map((r) => r.held), [true], JSON.stringify(listed));

  const ended = await terminated(app);
  assert.deepEqual(ended, { code: 1, signal: null }, app.stderr);
  assert.match(app.stderr, new RegExp(`recording ${stopped.value.id} is lost`));
});
