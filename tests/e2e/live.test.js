// Live transcription end to end: with the Mistral service, consent given and
// the live transcript switched on, the real app streams the test
// microphone to the fake provider's realtime WebSocket while espeak-ng
// speech plays; the page shows the growing text, and the text the service
// finishes with lands in the dictation field without a second upload.
// Screenshots go to test-output/.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { App, MINUTE, saveScreenshot, waitFor } from "./lib/app.js";
import { PageDriver, fakeProviderBinary, providerLog, startFakeProvider } from "./lib/page-driver.js";

const run = promisify(execFile);
const speech = process.env.TALVIO_TEST_SPEECH_WAV;
const FAKE_TEXT = "hello from the fake provider";
const REALTIME = "/v1/audio/transcriptions/realtime";
const skip =
  (!process.env.DISPLAY && "no display") ||
  (!speech && "no test speech (scripts/env/pulse.sh)") ||
  (!process.env.TALVIO_TEST_KEYRING && "no test keyring (scripts/env/keyring.sh)");

test("live transcript while speaking, through the fake provider", { skip, timeout: 2 * MINUTE }, async (t) => {
  assert.ok(existsSync(fakeProviderBinary), `${fakeProviderBinary} is not built`);
  const logFile = join(process.env.TALVIO_TEST_HOME ?? "/tmp", `fake-provider-live-${process.pid}.jsonl`);
  const provider = startFakeProvider(logFile);
  t.after(() => provider.child.kill("SIGTERM"));
  const base = `http://127.0.0.1:${await provider.port}`;

  const app = await App.start({ env: { TALVIO_PROVIDER_URLS: JSON.stringify({ mistral: `${base}/v1` }) } });
  t.after(async () => {
    // The test keyring is shared by the whole session: leave it as found.
    await app.invoke("key_delete", { group: "mistral" }).catch(() => undefined);
    await app.stop();
    app.home.remove();
  });
  const saved = await app.invoke("key_save", { group: "mistral", key: "e2e-live-key" });
  assert.equal(saved.ok, true, JSON.stringify(saved));
  const consent = await app.invoke("consent_set", { consent: true });
  assert.equal(consent.ok, true, JSON.stringify(consent));
  const current = await app.invoke("settings_get");
  assert.equal(current.value.dictation.provider, "mistral");
  const stored = await app.invoke("settings_set", { settings: { ...current.value, liveTranscript: true } });
  assert.equal(stored.ok, true, JSON.stringify(stored));

  await t.test("recording_stop answers the live text after partial events", async () => {
    await app.listen("live://partial");
    const started = await app.invoke("recording_start");
    assert.deepEqual(started, { ok: true, value: null });
    await run("paplay", ["--device=mic_feed", speech]);
    const partials = await waitFor("partial texts while speaking", async () => {
      const events = await app.events("live://partial");
      return events.length > 0 && events;
    });
    const stopped = await app.invoke("recording_stop");
    assert.equal(stopped.ok, true, JSON.stringify(stopped));
    assert.deepEqual(Object.keys(stopped.value), ["id", "seconds", "liveText"]);
    assert.equal(stopped.value.liveText, FAKE_TEXT);
    const texts = partials.map((e) => e.payload);
    assert.ok(FAKE_TEXT.startsWith(texts[0]), JSON.stringify(texts));
    for (let i = 1; i < texts.length; i++) assert.ok(texts[i].startsWith(texts[i - 1]), JSON.stringify(texts));

    const socket = providerLog(logFile).filter((l) => l.websocket === REALTIME);
    const types = socket.map((l) => l.type);
    assert.equal(types[0], "session.update");
    assert.ok(types.includes("input_audio.append"), JSON.stringify(types));
    assert.deepEqual(types.slice(-2), ["input_audio.flush", "input_audio.end"]);
    // The opening carried the key only as the bearer header (logged as ***).
    const opening = providerLog(logFile).find((l) => l.method === "GET" && l.path === REALTIME);
    assert.equal(opening?.headers?.authorization, "***");
    await app.invoke("dictation_discard", { id: stopped.value.id });
  });

  await t.test("the page shows the live text and takes it at stop", async () => {
    const page = new PageDriver(app);
    await page.watch();
    await page.reload();
    await page.clickIn("nav.label", "nav.dictation");
    await page.clickLabelled(page.t("dictation.record"));
    const stop = page.t("dictation.stop");
    await waitFor("the recording to run", () =>
      page.evaluate(`document.querySelector('[aria-label=${JSON.stringify(stop)}]') !== null`),
    );
    const playing = run("paplay", ["--device=mic_feed", speech]);
    const live = JSON.stringify(page.t("dictation.liveLabel"));
    await waitFor("the live transcript on the page", () =>
      page.evaluate(`(document.querySelector('section[aria-label=${live}]')?.textContent ?? "").length > 0`),
    );
    await saveScreenshot(app, "page-live-transcript.png");
    await playing;
    const uploadsBefore = providerLog(logFile).filter((l) => l.method === "POST").length;
    await page.clickLabelled(stop);
    await waitFor("the live text in the field", () =>
      page.evaluate(`document.querySelector('textarea').value.includes(${JSON.stringify(FAKE_TEXT)})`),
    );
    // The live text stood in for the transcription: nothing was uploaded.
    assert.equal(providerLog(logFile).filter((l) => l.method === "POST").length, uploadsBefore);
    assert.deepEqual(page.errors, []);
  });
});
