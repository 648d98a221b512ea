// Stops at every moment of the realtime WebSockets, through the real app:
// readings aloud with OpenAI's realtime voice and live transcriptions are
// stopped hundreds of times, over ws:// and wss://, each stop timed against
// what the fake provider reports as it happens (the opening asked for, each
// message it got), so that the stops fall before, on and after the app's
// opening, its sends and its close. The fake provider waits a little before
// each of its answers, which leaves room for a stop before the app's next
// step. Where the stops of one kind land is steered towards the app's step
// itself, so that they cluster there whatever the machine's speed: one that
// came after the step moves the next one earlier, one that came before moves
// it later. Every stop is answered, every reading answers, every connection
// ends, the program lives on, and the readings and transcriptions left
// alone between and after the stops play or finish to their ends.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { App, MINUTE, sleep } from "./lib/app.js";
import { fakeProviderBinary, startFakeProvider } from "./lib/page-driver.js";

const run = promisify(execFile);
const skip =
  (!process.env.DISPLAY && "no display") ||
  (!process.env.TALVIO_TEST_PULSE && "no test PulseAudio daemon (scripts/env/pulse.sh)") ||
  (!process.env.TALVIO_TEST_KEYRING && "no test keyring (scripts/env/keyring.sh)");

// What the fake provider waits before each of its answers (ms).
const PAUSE = 12;
const SPEECH = "/v1/realtime";
const LIVE = "/v1/audio/transcriptions/realtime";
const FAKE_TEXT = "hello from the fake provider";
const TEXT = "A short sentence, read aloud in one part.";
// Stops per scheme, of readings and of live transcriptions; every so many
// of each is left alone instead (a reading left alone takes some 2 s, its
// sound played out).
const READINGS = 96;
const TRANSCRIPTIONS = 24;
const READ_ALONE_EVERY = 32;
const TRANSCRIBE_ALONE_EVERY = 12;

// The fake provider's reports as they come, each stamped on arrival.
class Reports {
  constructor() {
    this.seen = [];
    this.waiting = [];
  }
  push(report) {
    report.at = performance.now();
    this.seen.push(report);
    for (const w of [...this.waiting]) {
      const found = this.nth(w.from, w.match, w.count);
      if (!found) continue;
      this.waiting.splice(this.waiting.indexOf(w), 1);
      clearTimeout(w.timer);
      w.resolve(found);
    }
  }
  mark() {
    return this.seen.length;
  }
  since(from, match) {
    return this.seen.slice(from).filter(match);
  }
  nth(from, match, count) {
    return this.since(from, match)[count - 1];
  }
  // The count-th report from `from` on that matches; the bound is only ever
  // reached when something is broken.
  next(what, from, match, count = 1, limitMs = 60000) {
    const found = this.nth(from, match, count);
    if (found) return Promise.resolve(found);
    return new Promise((resolveReport, reject) => {
      const w = { from, match, count, resolve: resolveReport };
      w.timer = setTimeout(() => {
        this.waiting.splice(this.waiting.indexOf(w), 1);
        reject(new Error(`no report of ${what} within ${limitMs} ms`));
      }, limitMs);
      this.waiting.push(w);
    });
  }
}

const opening = (path) => (r) => r.method === "GET" && r.path === path;
const got = (path, type) => (r) => r.websocket === path && r.type === type;
const ended = (path) => (r) => r.websocketEnded === path;

// Where the stops of one kind go: `at` ms after the report they are timed
// against, moved by one step towards the app's own step after each stop,
// with a little spread around it. Never before the report.
class Aim {
  constructor(name, start, max, step = 0.75) {
    this.name = name;
    this.at = start;
    this.max = max;
    this.step = step;
    this.n = 0;
    this.before = 0;
    this.after = 0;
  }
  next() {
    const spread = ((this.n++ * 0.618034) % 1 - 0.5) * 4 * this.step;
    return Math.min(this.max, Math.max(0, this.at + spread));
  }
  landed(afterTheStep) {
    if (afterTheStep) {
      this.after++;
      this.at = Math.max(0, this.at - this.step);
    } else {
      this.before++;
      this.at = Math.min(this.max, this.at + this.step);
    }
  }
  toString() {
    return `${this.name}: ${this.before} before, ${this.after} after (ends at ${this.at.toFixed(1)} ms)`;
  }
}

async function makeCertificates(dir) {
  const file = (name) => join(dir, name);
  await run("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-days", "2", "-subj", "/CN=Stops test CA", "-addext", "basicConstraints=critical,CA:TRUE",
    "-keyout", file("ca.key"), "-out", file("ca.pem")]);
  await run("openssl", ["ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", file("server.key")]);
  await run("openssl", ["req", "-new", "-key", file("server.key"), "-subj", "/CN=127.0.0.1", "-out", file("server.csr")]);
  writeFileSync(file("server.ext"), "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  await run("openssl", ["x509", "-req", "-in", file("server.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
    "-CAcreateserial", "-days", "2", "-extfile", file("server.ext"), "-out", file("server.pem")]);
  return { ca: file("ca.pem"), cert: file("server.pem"), key: file("server.key") };
}

async function startReading(app, text) {
  await app.cdp.evaluate(
    `(window.__e2eRead = window.__talvio.invoke("speech_read", ${JSON.stringify({ text })})` +
      `.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error })), true)`,
  );
}
const readingAnswer = (app) => app.cdp.evaluate("window.__e2eRead");

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : 0;
}

test("readings and live transcriptions stopped around every step of their WebSockets", { skip, timeout: 8 * MINUTE }, async (t) => {
  assert.ok(existsSync(fakeProviderBinary), `${fakeProviderBinary} is not built`);
  const dir = mkdtempSync(join(process.env.TALVIO_TEST_HOME ?? "/tmp", "stops-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const certs = await makeCertificates(dir);
  // Only the test authority is trusted: no folder of system roots.
  mkdirSync(join(dir, "no-roots"));

  const reports = new Reports();
  const provider = startFakeProvider(join(dir, "provider.jsonl"), {
    args: ["--events", "1", "--pause", String(PAUSE), "--tls-cert", certs.cert, "--tls-key", certs.key],
    onEvent: (report) => reports.push(report),
  });
  t.after(() => provider.child.kill("SIGTERM"));
  const port = await provider.port;
  const tlsPort = await provider.tlsPort;
  assert.ok(tlsPort, "the fake provider serves no TLS");

  for (const scheme of ["ws", "wss"]) {
    await t.test(`over ${scheme}://`, async (t) => {
      const base = scheme === "ws" ? `http://127.0.0.1:${port}/v1` : `https://127.0.0.1:${tlsPort}/v1`;
      const app = await App.start({
        env: {
          TALVIO_PROVIDER_URLS: JSON.stringify({ openai: base, mistral: base }),
          SSL_CERT_FILE: certs.ca,
          SSL_CERT_DIR: join(dir, "no-roots"),
        },
      });
      const groups = ["openai", "mistral"];
      t.after(async () => {
        // The test keyring is shared by the whole session: leave it as found.
        for (const group of groups) await app.invoke("key_delete", { group }).catch(() => undefined);
        await app.stop();
        app.home.remove();
      });
      for (const group of groups) {
        const saved = await app.invoke("key_save", { group, key: `e2e-stops-${group}-key` });
        assert.equal(saved.ok, true, JSON.stringify(saved));
      }
      assert.equal((await app.invoke("consent_set", { consent: true })).ok, true);
      const current = (await app.invoke("settings_get")).value;
      const settings = {
        ...current,
        liveTranscript: true,
        // The test daemon's sine source: sound from the first moment, so
        // that audio goes out at every feed step.
        dictation: { ...current.dictation, provider: "mistral", inputDevice: "pulse:tone" },
        speech: { ...current.speech, provider: "openai" },
      };
      const stored = await app.invoke("settings_set", { settings });
      assert.equal(stored.ok, true, JSON.stringify(stored));
      const alive = () => {
        assert.equal(app.child.exitCode, null, `the program ended (${app.child.exitCode})`);
        assert.equal(app.child.signalCode, null, `the program was killed by ${app.child.signalCode}`);
      };

      // Readings: each is timed against one of three reports, the step
      // the app takes right after it being what the stop aims at.
      const aims = [
        // The opening is asked for; the app's opening ends (and its first
        // send goes) once the fake provider answers it.
        { aim: new Aim("the opening and the first send", PAUSE, 3 * PAUSE), anchor: opening(SPEECH),
          after: (from) => reports.since(from, got(SPEECH, "session.update")).length > 0 },
        // The first message came; the app sends the request once it is
        // answered.
        { aim: new Aim("the send of the request", PAUSE, 3 * PAUSE), anchor: got(SPEECH, "session.update"),
          after: (from) => reports.since(from, got(SPEECH, "response.create")).length > 0 },
        // The request came; the app closes once the speech is in.
        { aim: new Aim("the close", PAUSE, 3 * PAUSE), anchor: got(SPEECH, "response.create"),
          after: (from) => reports.since(from, ended(SPEECH)).some((r) => r.closeFrame) },
      ];
      const answered = [];
      const readAlone = async () => {
        const from = reports.mark();
        await startReading(app, TEXT);
        assert.deepEqual(await readingAnswer(app), { ok: true, value: { kind: "done" } });
        const end = await reports.next("the end of a reading's connection", from, ended(SPEECH));
        assert.equal(end.closeFrame, true, "a reading left alone did not close its connection");
      };
      const readingsBegan = performance.now();
      for (let i = 0; i < READINGS; i++) {
        if (i % READ_ALONE_EVERY === READ_ALONE_EVERY - 1) await readAlone();
        const { aim, anchor, after } = aims[i % aims.length];
        const from = reports.mark();
        await startReading(app, TEXT);
        const mark = await reports.next(`the report a stop is timed against (${aim.name})`, from, anchor);
        await sleep(Math.max(0, mark.at + aim.next() - performance.now()));
        const sent = performance.now();
        const stop = await app.invoke("speech_stop");
        assert.deepEqual(stop, { ok: true, value: null }, `stop ${i}`);
        const answer = await readingAnswer(app);
        answered.push(performance.now() - sent);
        assert.equal(answer.ok, true, `reading ${i}: ${JSON.stringify(answer)}`);
        assert.ok(["stopped", "done"].includes(answer.value.kind), `reading ${i}: ${JSON.stringify(answer)}`);
        // Its connection ends (dropped, or closed after its speech), and
        // only then does the next reading begin.
        await reports.next(`the end of reading ${i}'s connection`, from, ended(SPEECH));
        aim.landed(after(from));
      }
      alive();
      for (let i = 0; i < 2; i++) await readAlone();
      t.diagnostic(`readings: ${((performance.now() - readingsBegan) / 1000).toFixed(1)} s`);
      t.diagnostic(`readings stopped: ${aims.map((a) => a.aim).join("; ")}`);
      t.diagnostic(`stop to the reading's answer: median ${median(answered).toFixed(1)} ms, ` +
        `longest ${Math.max(...answered).toFixed(1)} ms`);
      for (const { aim } of aims) {
        assert.ok(aim.before > 0 && aim.after > 0, `the stops did not fall on both sides of ${aim}`);
      }

      // Live transcriptions: the recording's stop, timed against the
      // opening (the app's first send follows the fake provider's first
      // message), or spread over the quarter second after the first audio
      // came (the app sends more audio then as the microphone delivers it,
      // or the last of it and the end as the recording stops).
      const negotiation = new Aim("the negotiation's send", PAUSE, 4 * PAUSE);
      const audioStops = [];
      const transcribe = async (i, stopAt) => {
        const from = reports.mark();
        const started = await app.invoke("recording_start");
        assert.deepEqual(started, { ok: true, value: null }, `recording ${i}`);
        await stopAt(from);
        const stopped = await app.invoke("recording_stop");
        assert.equal(stopped.ok, true, `recording ${i}: ${JSON.stringify(stopped)}`);
        // A session that was set up finishes with the service's whole text.
        if (stopped.value.liveText !== undefined) assert.equal(stopped.value.liveText, FAKE_TEXT, `recording ${i}`);
        assert.deepEqual(await app.invoke("dictation_discard", { id: stopped.value.id }), { ok: true, value: null });
        // Its connection (when it got as far as the fake provider) ends
        // before the next recording.
        if (reports.since(from, opening(LIVE)).length > 0) {
          await reports.next(`the end of recording ${i}'s connection`, from, ended(LIVE));
        }
        return { from, stopped: stopped.value };
      };
      const transcribeAlone = async (i) => {
        const { from, stopped } = await transcribe(i, (from) =>
          reports.next(`the second audio of recording ${i}`, from, got(LIVE, "input_audio.append"), 2));
        assert.equal(stopped.liveText, FAKE_TEXT, `recording ${i} left alone`);
        const end = reports.since(from, ended(LIVE)).at(-1);
        assert.equal(end?.closeFrame, true, "a live transcription left alone did not close its connection");
      };
      for (let i = 0; i < TRANSCRIPTIONS; i++) {
        if (i % TRANSCRIBE_ALONE_EVERY === TRANSCRIBE_ALONE_EVERY - 1) await transcribeAlone(i);
        if (i % 2 === 0) {
          const { from } = await transcribe(i, async (from) => {
            const mark = await reports.next(`the opening of recording ${i}`, from, opening(LIVE));
            await sleep(Math.max(0, mark.at + negotiation.next() - performance.now()));
          });
          negotiation.landed(reports.since(from, got(LIVE, "session.update")).length > 0);
        } else {
          const offset = ((i * 0.618034) % 1) * 250;
          const { from } = await transcribe(i, async (from) => {
            const mark = await reports.next(`the first audio of recording ${i}`, from, got(LIVE, "input_audio.append"));
            await sleep(Math.max(0, mark.at + offset - performance.now()));
          });
          audioStops.push(reports.since(from, got(LIVE, "input_audio.append")).length);
        }
      }
      alive();
      for (let i = 0; i < 2; i++) await transcribeAlone(TRANSCRIPTIONS + i);
      t.diagnostic(`live transcriptions stopped: ${negotiation}; after the first audio: ` +
        `${audioStops.length} (audio messages each: ${audioStops.join(" ")})`);
      assert.ok(negotiation.before > 0 && negotiation.after > 0, `the stops did not fall on both sides of ${negotiation}`);
      alive();
      assert.equal((await app.invoke("settings_get")).ok, true);
    });
  }
});
