// Read-aloud end to end: the real app reads a Markdown file's speech text
// through each of the five speech services of the fake provider (OpenAI's
// over its realtime WebSocket) into the test PulseAudio daemon's default
// sink, whose monitor is recorded; pause, resume and stop work on a reading.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { App, MINUTE, waitFor } from "./lib/app.js";
import { fakeProviderBinary, startFakeProvider } from "./lib/page-driver.js";

const skip =
  (!process.env.DISPLAY && "no display") ||
  (!process.env.TALVIO_TEST_PULSE && "no test PulseAudio daemon (scripts/env/pulse.sh)") ||
  (!process.env.TALVIO_TEST_KEYRING && "no test keyring (scripts/env/keyring.sh)");

// The speech text the page receives for a small Markdown file.
const MARKDOWN_TEXT = "Read-aloud check\n\nThis is the first paragraph, read aloud.\n\nA list item";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts speech_read in the page without waiting for its answer.
async function startReading(app, text) {
  await app.cdp.evaluate(
    `(window.__e2eRead = window.__talvio.invoke("speech_read", ${JSON.stringify({ text })})` +
      `.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error })), true)`,
  );
}
const readingAnswer = (app) => app.cdp.evaluate("window.__e2eRead");
const readingSettled = (app) =>
  app.cdp.evaluate("(window.__e2eSettled = false, window.__e2eRead.then(() => (window.__e2eSettled = true)), true)");

function rms(file) {
  const bytes = readFileSync(file);
  const samples = new Float32Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 4));
  let sum = 0;
  for (const s of samples) sum += s * s;
  return samples.length ? Math.sqrt(sum / samples.length) : 0;
}

test("read-aloud through the five speech services into the sound server", { skip, timeout: 2 * MINUTE }, async (t) => {
  assert.ok(existsSync(fakeProviderBinary), `${fakeProviderBinary} is not built`);
  const dir = process.env.TALVIO_TEST_HOME ?? "/tmp";
  const logFile = join(dir, `fake-provider-speech-${process.pid}.jsonl`);
  const monitorFile = join(dir, `speaker-monitor-${process.pid}.raw`);
  const provider = startFakeProvider(logFile);
  t.after(() => provider.child.kill("SIGTERM"));
  const base = `http://127.0.0.1:${await provider.port}`;
  const recorder = spawn("parecord", ["--raw", "--device=speaker.monitor", "--format=float32le", "--rate=48000",
    "--channels=1", monitorFile], { stdio: "ignore" });
  t.after(() => recorder.kill("SIGINT"));

  const app = await App.start({
    env: {
      TALVIO_PROVIDER_URLS: JSON.stringify({
        openai: `${base}/v1`, gemini: `${base}/v1beta`, mistral: `${base}/v1`,
        google_tts: `${base}/v1`, elevenlabs: `${base}/v1`,
      }),
    },
  });
  t.after(() => app.stop().then(() => app.home.remove()));
  const groups = ["openai", "google", "mistral", "elevenlabs"];
  for (const group of groups) {
    const saved = await app.invoke("key_save", { group, key: `e2e-${group}-key` });
    assert.equal(saved.ok, true, JSON.stringify(saved));
  }
  try {
    assert.equal((await app.invoke("consent_set", { consent: true })).ok, true);
    await app.listen("speech://progress");

    for (const service of ["openai", "gemini", "elevenlabs", "google", "mistral"]) {
      const current = await app.invoke("settings_get");
      const settings = { ...current.value, speech: { ...current.value.speech, provider: service } };
      assert.equal((await app.invoke("settings_set", { settings })).ok, true);
      await app.clearEvents();
      const read = await app.invoke("speech_read", { text: MARKDOWN_TEXT });
      assert.deepEqual(read, { ok: true, value: { kind: "done" } }, service);
      const progress = await app.events("speech://progress");
      assert.deepEqual(progress.map((e) => e.payload), [{ part: 1, parts: 1 }], service);
      const voices = await app.invoke("tts_voices", { provider: service });
      assert.equal(voices.ok, true, `${service}: ${JSON.stringify(voices)}`);
      assert.ok(voices.value.length > 0, service);
    }

    // Pause holds the queued sound and the answer; resume lets it finish.
    const long = ["One", "Two", "Three"].map((w) => `${w} ${"word ".repeat(480).trim()}.`).join("\n\n");
    await app.clearEvents();
    await startReading(app, long);
    await waitFor("the first part", async () => (await app.events("speech://progress")).length > 0);
    assert.deepEqual(await app.invoke("speech_pause"), { ok: true, value: null });
    await readingSettled(app);
    await sleep(1500);  // longer than the three parts together
    assert.equal(await app.cdp.evaluate("window.__e2eSettled"), false, "a paused reading answered");
    assert.deepEqual(await app.invoke("speech_resume"), { ok: true, value: null });
    assert.deepEqual(await readingAnswer(app), { ok: true, value: { kind: "done" } });
    const parts = (await app.events("speech://progress")).map((e) => e.payload);
    assert.deepEqual(parts, [{ part: 1, parts: 3 }, { part: 2, parts: 3 }, { part: 3, parts: 3 }]);

    await startReading(app, long);
    await sleep(100);
    assert.deepEqual(await app.invoke("speech_stop"), { ok: true, value: null });
    assert.deepEqual(await readingAnswer(app), { ok: true, value: { kind: "stopped" } });
  } finally {
    for (const group of groups) await app.invoke("key_delete", { group });
  }

  // The monitor lags behind the readings' ends: its sound is awaited.
  let level = 0;
  await waitFor("sound at the speaker monitor", () => (level = rms(monitorFile)) > 0.01, 30000).catch(() => {});
  recorder.kill("SIGINT");
  await new Promise((r) => recorder.on("exit", r));
  level = rms(monitorFile);
  assert.ok(level > 0.01, `the speaker monitor was silent (rms ${level})`);
  const log = readFileSync(logFile, "utf8").trim().split("\n").map((l) => JSON.parse(l));
  for (const path of ["/v1/audio/speech", "/v1/text:synthesize", "/v1/text-to-speech/EXAVITQu4vr4xnSDxMaL",
    "/v1beta/models/gemini-3.8-flash-tts:generateContent", "/v1/realtime"]) {
    assert.ok(log.some((l) => l.path === path), `no request to ${path}`);
  }
});
