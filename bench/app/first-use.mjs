// What a new user does first, through the page's bridge as the page does
// it: saves a key, gives the consent, dictates once from the microphone (the
// key read for the upload), has a text read aloud and runs one AI action,
// all against the fake provider on 127.0.0.1. Idle memory read after this
// is the memory of the program a user keeps running, which is not the
// memory of a start nobody used: the sound client, the sealed stores' keys
// and the HTTP transfers are only brought up by a first use.
import { execFile } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { sleep } from "../../tests/e2e/lib/app.js";
import { fakeProviderBinary, startFakeProvider } from "../../tests/e2e/lib/page-driver.js";

const run = promisify(execFile);

// Why a first use cannot be driven here, or null when it can.
export function firstUseMissing() {
  if (!existsSync(fakeProviderBinary)) return `${fakeProviderBinary} is not built`;
  if (!process.env.TALVIO_PA_PID) return "no sound server of the bench's own (scripts/env/pulse.sh)";
  if (!process.env.TALVIO_TEST_KEYRING) return "no test keyring (scripts/env/keyring.sh)";
  return null;
}

// The fake provider for every start of a run; `env` points the app at it.
export async function firstUseProvider(dir) {
  const provider = startFakeProvider(join(dir, `bench-first-use-${process.pid}.jsonl`));
  const base = `http://127.0.0.1:${await provider.port}`;
  return {
    env: { TALVIO_PROVIDER_URLS: JSON.stringify({ mistral: `${base}/v1` }) },
    stop: () => provider.child.kill("SIGTERM"),
  };
}

const TEXT = "The review covered the new release and the support queue. Everyone agreed the release went well, " +
  "that the queue is shorter than last year, and that the plans need one more round of comments.";

// Drives one first use; `invoke(command, args)` answers as the page sees it
// ({ ok, value } or { ok: false, error }). Returns the milliseconds it took.
export async function firstUse(invoke) {
  const began = Date.now();
  const must = async (command, args) => {
    const r = await invoke(command, args);
    if (!r.ok) throw new Error(`${command}: ${JSON.stringify(r)}`);
    return r.value;
  };
  await must("key_save", { group: "mistral", key: "bench-first-use-key" });
  await must("consent_set", { consent: true });
  const current = await must("settings_get");
  await must("settings_set", { settings: { ...current, speech: { ...current.speech, provider: "mistral" },
    ai: { ...current.ai, provider: "mistral" } } });

  await must("recording_start");
  // The test speech played into the microphone; paplay ends with it.
  if (process.env.TALVIO_TEST_SPEECH_WAV) await run("paplay", ["--device=mic_feed", process.env.TALVIO_TEST_SPEECH_WAV]);
  else await sleep(2000);
  const stopped = await must("recording_stop");
  const sent = await must("dictation_send", { source: { kind: "pending", id: stopped.id } });
  if (sent.kind !== "transcribed") throw new Error(`dictation_send: ${JSON.stringify(sent)}`);

  const read = await must("speech_read", { text: TEXT });
  if (read.kind !== "done") throw new Error(`speech_read: ${JSON.stringify(read)}`);
  const ran = await must("ai_run", { action: { kind: "summarize" }, text: TEXT });
  if (ran.kind !== "done") throw new Error(`ai_run: ${JSON.stringify(ran)}`);
  return Date.now() - began;
}

// The test keyring is shared by the whole session: the key goes once the
// figures are read.
export async function forgetFirstUse(invoke) {
  await invoke("key_delete", { group: "mistral" }).catch(() => {});
}
