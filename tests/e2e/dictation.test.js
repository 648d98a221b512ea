// One dictation end to end: the real app records the test PulseAudio
// microphone while espeak-ng speech plays into it, stops, sends with consent
// given, and receives the fake provider's text. The fake provider's request
// log shows what was uploaded: a 16 kHz mono WAV as long as the recording.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { App, MINUTE, makeHome, waitFor } from "./lib/app.js";
import { fakeProviderBinary, startFakeProvider } from "./lib/page-driver.js";

const run = promisify(execFile);
const speech = process.env.TALVIO_TEST_SPEECH_WAV;
const skip =
  (!process.env.DISPLAY && "no display") ||
  (!speech && "no test speech (scripts/env/pulse.sh)") ||
  (!process.env.TALVIO_TEST_KEYRING && "no test keyring (scripts/env/keyring.sh)");

test("dictation from the microphone through the fake provider", { skip, timeout: 2 * MINUTE }, async (t) => {
  assert.ok(existsSync(fakeProviderBinary), `${fakeProviderBinary} is not built`);
  const logDir = process.env.TALVIO_TEST_HOME ?? "/tmp";
  const logFile = join(logDir, `fake-provider-dictation-${process.pid}.jsonl`);
  const provider = startFakeProvider(logFile);
  t.after(() => provider.child.kill("SIGTERM"));
  const port = await provider.port;
  const base = `http://127.0.0.1:${port}`;

  const app = await App.start({
    env: { TALVIO_PROVIDER_URLS: JSON.stringify({ mistral: `${base}/v1` }) },
  });
  t.after(() => app.stop().then(() => app.home.remove()));

  const saved = await app.invoke("key_save", { group: "mistral", key: "e2e-mistral-key" });
  assert.equal(saved.ok, true, JSON.stringify(saved));
  try {
    await dictate(app, logFile);
  } finally {
    // The test keyring is shared by the whole session: leave it as found.
    await app.invoke("key_delete", { group: "mistral" });
  }
});

async function dictate(app, logFile) {
  const consent = await app.invoke("consent_set", { consent: true });
  assert.equal(consent.ok, true, JSON.stringify(consent));
  assert.equal(consent.value.dataProcessingConsent, true);

  await app.listen("recording://level");
  const started = await app.invoke("recording_start");
  assert.deepEqual(started, { ok: true, value: null });
  // paplay ends when the whole speech has been played into the microphone.
  await run("paplay", ["--device=mic_feed", speech]);
  const stopped = await app.invoke("recording_stop");
  assert.equal(stopped.ok, true, JSON.stringify(stopped));
  assert.deepEqual(Object.keys(stopped.value), ["id", "seconds"]);
  assert.ok(stopped.value.seconds > 1, `recorded only ${stopped.value.seconds} s`);

  const levels = await app.events("recording://level");
  assert.ok(levels.length > 0, "no level events");
  assert.ok(levels.some((e) => typeof e.payload === "number" && e.payload > 0), "the meter never moved");

  const sent = await app.invoke("dictation_send", { source: { kind: "pending", id: stopped.value.id } });
  assert.deepEqual(sent, { ok: true, value: { kind: "transcribed", text: "hello from the fake provider" } });

  const uploads = await waitFor("the upload in the fake provider's log", () => {
    if (!existsSync(logFile)) return false;
    const lines = readFileSync(logFile, "utf8").trim().split("\n").filter(Boolean).map((l) => JSON.parse(l));
    const found = lines.filter((l) => l.method === "POST" && l.path === "/v1/audio/transcriptions");
    return found.length > 0 && found;
  });
  assert.equal(uploads.length, 1);
  const file = uploads[0].parts.find((p) => p.name === "file");
  assert.ok(file && file.wav, JSON.stringify(uploads[0]));
  assert.equal(file.wav.sampleRate, 16000);
  assert.equal(file.wav.channels, 1);
  assert.equal(file.wav.bitsPerSample, 16);
  // The upload holds the recorded length (to a millisecond).
  const uploadedSamples = file.wav.dataBytes / 2;
  assert.ok(Math.abs(uploadedSamples - stopped.value.seconds * 16000) <= 16,
    `uploaded ${uploadedSamples} samples for ${stopped.value.seconds} s`);
}

// SIGTERM (a session ending, `kill`) ends the app the way "quit" does, and a
// recording still running is not lost with it: the next start lists it
// among the kept recordings the History shows.
test("SIGTERM during a recording keeps it as unsent", { skip, timeout: 2 * MINUTE }, async (t) => {
  const home = makeHome();
  let first = null;
  let second = null;
  // The home goes only once both programs have ended: after-hooks run in
  // the order they were added, and a program still running writes into its
  // home (its sound client's folder) while it is being removed.
  t.after(async () => {
    await second?.stop();
    await first?.stop();
    home.remove();
  });
  first = await App.start({ home });

  await first.listen("recording://level");
  const started = await first.invoke("recording_start");
  assert.deepEqual(started, { ok: true, value: null });
  await run("paplay", ["--device=mic_feed", speech]);
  // Sound has reached the recording.
  await waitFor("a level above silence", async () =>
    (await first.events("recording://level")).some((e) => typeof e.payload === "number" && e.payload > 0));

  first.child.kill("SIGTERM");
  const ended = await first.exit;
  assert.deepEqual(ended, { code: 0, signal: null }, first.stderr);

  second = await App.start({ home });
  const listed = await second.invoke("unsent_list");
  assert.equal(listed.ok, true, JSON.stringify(listed));
  assert.equal(listed.value.length, 1, JSON.stringify(listed.value));
  assert.ok(listed.value[0].seconds > 1, `kept only ${listed.value[0].seconds} s`);
});
