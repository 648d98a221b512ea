// Read-aloud beside `paplay` of the same sound, under the bench's own sound
// server (scripts/run-bench.sh): the time to the first sound (the first play
// after a start beside paplay's first play, with a monitor already on the
// sink and with no stream on it before, in turn; later readings), the time from
// the last sample to the reading's answer, CPU per minute of reading (app
// and server together), and the app's idle CPU before any reading and after
// one. The speech service is a local fake that answers at once; what is
// heard is read from the default sink's monitor as it arrives.
//
// Run by run-bench-inner.sh as the part "speech" (TALVIO_BENCH_ONLY);
// TALVIO_BENCH_QUICK=1 shortens everything (the figures mean nothing then).
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { App, sleep } from "../../tests/e2e/lib/app.js";
import { cpuSeconds, processTree, threadTicks, tick } from "./proc.mjs";

const quick = process.env.TALVIO_BENCH_QUICK === "1";
const only = (process.env.TALVIO_BENCH_ONLY ?? "").split(",").filter(Boolean);
if (only.length > 0 && !only.includes("speech")) process.exit(0);

const rate = 24000;                      // the service's clips
const shortSeconds = 1;                  // first-sound and end readings
const partSeconds = quick ? 1 : 10;      // parts of the CPU reading
const cpuParts = quick ? 2 : 6;          // one minute of sound
const repeats = quick ? 2 : 7;
const idleWindow = quick ? 1000 : 60000;
const firstStarts = quick ? 1 : 4;       // starts of the app for its first reading
// The bench's sink is a null sink: while no stream is on it, it renders its
// silence two seconds at a time, counted from the moment the last stream
// left it, and a monitor that joins only hears new sound once the block
// rendered last has "played". So what a cold play waits for depends only on
// how long ago the last stream left, modulo two seconds (about 1 s after 3
// or 5 s of quiet, 2 s after 4 s): a cold play starts with a stream that
// joins and leaves, then the same quiet, so that paplay and the app meet the
// sink in the same state. A monitor that has run this long is past it.
const monitorWarm = quick ? 2500 : 3000;
const sinkIdle = quick ? 1000 : 3000;    // no stream on the sink before a cold play

const now = () => performance.timeOrigin + performance.now();
const fmt = (x, digits = 1) => (Number.isFinite(x) ? x.toFixed(digits) : "n/a");
const median = (xs) => {
  const s = xs.filter(Number.isFinite).sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN;
};
const range = (xs) => `${fmt(Math.min(...xs), 0)}–${fmt(Math.max(...xs), 0)}`;
const line = (label, ...cells) => console.log(`${label.padEnd(52)} ${cells.join("  ")}`);

// A 440 Hz sine at half scale, 16-bit mono.
function sineWav(seconds) {
  const n = Math.round(rate * seconds);
  const b = Buffer.alloc(44 + 2 * n);
  b.write("RIFF", 0); b.writeUInt32LE(36 + 2 * n, 4); b.write("WAVE", 8); b.write("fmt ", 12);
  b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22); b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * 2, 28); b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34); b.write("data", 36);
  b.writeUInt32LE(2 * n, 40);
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(16383 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + 2 * i);
  return b;
}

// The default sink's monitor, read as it arrives: when the first and the
// last loud sample came since `arm()`.
class Monitor {
  constructor() {
    this.child = spawn("parec", ["--raw", "--device=speaker.monitor", "--format=float32le", "--rate=48000",
      "--channels=1", "--latency-msec=5"], { stdio: ["ignore", "pipe", "ignore"] });
    this.rest = Buffer.alloc(0);
    this.arm();
    this.ended = new Promise((r) => this.child.on("exit", r));
    this.flowing = new Promise((r) => this.child.stdout.once("data", r));
    this.child.stdout.on("data", (d) => {
      const at = now();
      const bytes = Buffer.concat([this.rest, d]);
      const whole = bytes.length - (bytes.length % 4);
      for (let i = 0; i < whole; i += 4) {
        if (Math.abs(bytes.readFloatLE(i)) > 0.05) {
          this.first ??= at;
          this.last = at;
        }
      }
      this.rest = bytes.subarray(whole);
    });
  }
  arm() {
    this.first = null;
    this.last = null;
  }
  async quiet(ms = 300) {
    // Until nothing loud arrived for `ms`.
    for (;;) {
      const before = this.last;
      await sleep(ms);
      if (this.last === before) return;
    }
  }
  stop() {
    this.child.kill("SIGINT");
    return this.ended;
  }
}

function startProvider(clips) {
  const server = createServer((req, res) => {
    req.on("data", () => {});
    req.on("end", () => {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ audio_data: clips.current.toString("base64") }));
    });
  });
  return new Promise((r) => server.listen(0, "127.0.0.1", () => r(server)));
}

// `n` paragraphs that each make one speech part.
function paragraphs(n) {
  return Array.from({ length: n }, (_, i) => {
    let p = `Part ${i + 1}.`;
    while (p.length < 2000) p += " more words";
    return p;
  }).join("\n\n");
}

// The first sound of one play (`ask` resolves when it is over), from asking
// to the first loud sample at the monitor: with a monitor already on the sink
// ("warm"), or with no stream at all on the sink until the ask, the monitor
// joining at the ask ("cold").
async function firstSound(ask, cold) {
  let mon = null;
  if (cold) {
    // The last stream leaves the sink now.
    const last = new Monitor();
    await last.flowing;
    await last.stop();
  }
  await sleep(sinkIdle);
  if (!cold) {
    mon = new Monitor();
    await sleep(monitorWarm);
  }
  const asked = now();
  if (cold) mon = new Monitor();
  mon.arm();
  await ask();
  await sleep(100);
  mon.stop();
  return mon.first === null ? NaN : mon.first - asked;
}

// The daemon running now: a test before this one may have restarted it.
const paPid = (() => {
  try {
    return Number(readFileSync(join(process.env.TALVIO_PA_DIR ?? "", "pid"), "utf8"));
  } catch {
    return Number(process.env.TALVIO_PA_PID);
  }
})();
if (!(paPid > 0)) {
  console.log("\n== read-aloud: no sound server of the bench's own: skipped");
  process.exit(0);
}
const dir = process.env.TALVIO_TEST_HOME ?? "/tmp";
// The monitor's short fragments keep the server busy, so it runs only while
// latencies are measured, never in a CPU window.
let monitor = new Monitor();
await sleep(monitorWarm);

console.log(`\n== read-aloud beside paplay (service answering at once; first sound and end at the sink's monitor)`);
// --- paplay -------------------------------------------------------------------
const shortWav = join(dir, "bench-short.wav");
const longWav = join(dir, "bench-long.wav");
writeFileSync(shortWav, sineWav(shortSeconds));
writeFileSync(longWav, sineWav(partSeconds * cpuParts));
const paplayFirst = [];
for (let i = -1; i < repeats; i++) {  // the first run only warms up
  await monitor.quiet();
  monitor.arm();
  const asked = now();
  const child = spawn("paplay", [shortWav], { stdio: "ignore" });
  await new Promise((r) => child.on("exit", r));
  if (i >= 0) paplayFirst.push(monitor.first - asked);
}
await monitor.quiet();
monitor.stop();
await sleep(1000);
let paplayCpu;
{
  const serverBefore = cpuSeconds([paPid]);
  const child = spawn("paplay", [longWav], { stdio: "ignore" });
  let client = 0;
  const poll = setInterval(() => (client = Math.max(client, cpuSeconds([child.pid]))), 250);
  await new Promise((r) => child.on("exit", r));
  clearInterval(poll);
  paplayCpu = { client, server: cpuSeconds([paPid]) - serverBefore };
}

// --- the app -------------------------------------------------------------------
const clips = { current: sineWav(shortSeconds) };
const provider = await startProvider(clips);
const base = `http://127.0.0.1:${provider.address().port}`;
// The app, started and set up to read aloud through the fake service.
// TALVIO_BENCH_APP: another build of the app (an older one, to compare).
async function startApp() {
  const started = await App.start({ program: process.env.TALVIO_BENCH_APP || undefined, args: ["--autostart"],
    env: { TALVIO_PROVIDER_URLS: JSON.stringify({ mistral: `${base}/v1` }) } });
  const must = async (command, args) => {
    const r = await started.invoke(command, args);
    if (!r.ok) throw new Error(`${command}: ${JSON.stringify(r)}`);
    return r.value;
  };
  await must("key_save", { group: "mistral", key: "bench-mistral-key" });
  await must("consent_set", { consent: true });
  const current = await must("settings_get");
  await must("settings_set", { settings: { ...current, speech: { ...current.speech, provider: "mistral",
    voices: { ...(current.speech.voices ?? {}), mistral: "bench-voice" } } } });
  await sleep(quick ? 200 : 3000);
  return started;
}
const speechRead = async (target, text) => {
  const r = await target.cdp.evaluate(`window.__talvio.invoke("speech_read", ${JSON.stringify({ text })})` +
    `.then((value) => ({ ok: true, value, at: performance.timeOrigin + performance.now() }),` +
    ` (error) => ({ ok: false, error }))`);
  if (!r.ok || r.value.kind !== "done") throw new Error(`speech_read: ${JSON.stringify(r)}`);
  return r;
};

// --- the first play after a start, beside paplay's, in turn ----------------------
const firstPlays = { warm: { paplay: [], app: [] }, cold: { paplay: [], app: [] } };
for (let i = 0; i < firstStarts; i++) {
  for (const cold of [false, true]) {
    const into = firstPlays[cold ? "cold" : "warm"];
    into.paplay.push(await firstSound(async () => {
      const child = spawn("paplay", [shortWav], { stdio: "ignore" });
      await new Promise((r) => child.on("exit", r));
    }, cold));
    const fresh = await startApp();
    try {
      into.app.push(await firstSound(() => speechRead(fresh, "One part."), cold));
    } finally {
      await fresh.stop();
      fresh.home.remove();
    }
  }
}

const app = await startApp();
try {
  const idleCpu = async () => {
    const pids = processTree(app.child.pid);
    const a = cpuSeconds(pids), s = cpuSeconds([paPid]);
    await sleep(idleWindow);
    return { app: ((cpuSeconds(pids) - a) * 60000) / idleWindow, server: ((cpuSeconds([paPid]) - s) * 60000) / idleWindow };
  };
  const idleBefore = await idleCpu();

  // One reading: from asking to the first sound, and from the last sound to
  // the answer as the page received it.
  const read = async (text) => {
    await monitor?.quiet();
    monitor?.arm();
    const asked = now();
    const r = await speechRead(app, text);
    if (!monitor) return {};
    await sleep(100);
    return { first: monitor.first - asked, end: r.at - monitor.last };
  };
  monitor = new Monitor();
  await sleep(monitorWarm);
  const firstReading = await read("One part.");  // its first sound is measured above
  const later = [];
  for (let i = 0; i < repeats; i++) later.push(await read("One part."));

  await monitor.quiet();
  monitor.stop();
  monitor = null;
  await sleep(1000);
  clips.current = sineWav(partSeconds);
  const pids = processTree(app.child.pid);
  const a = cpuSeconds(pids), s = cpuSeconds([paPid]);
  const threadsBefore = threadTicks(pids);
  await read(paragraphs(cpuParts));
  const appCpu = cpuSeconds(pids) - a, serverCpu = cpuSeconds([paPid]) - s;
  // TALVIO_BENCH_THREADS=1: where the reading's CPU time went.
  const threads = process.env.TALVIO_BENCH_THREADS === "1"
    ? [...threadTicks(pids)].map(([k, v]) => [k, v - (threadsBefore.get(k) ?? 0)]).filter(([, d]) => d > 0).sort((x, y) => y[1] - x[1])
    : [];
  await sleep(3000);
  const idleAfter = await idleCpu();

  const perMinute = (x) => (x * 60) / (partSeconds * cpuParts);
  const paplayMs = median(paplayFirst);
  const laterFirst = later.map((x) => x.first);
  line("", "median".padStart(8), "range".padStart(11));
  line("paplay: spawn to first sound (ms)", fmt(paplayMs, 0).padStart(8), range(paplayFirst).padStart(11));
  line(`first play after a start, to first sound (ms, ${firstStarts} starts)`, "paplay".padStart(8), "app".padStart(8),
    "app-paplay".padStart(10), "paplay range".padStart(13), "app range".padStart(11));
  for (const [key, label] of [["warm", "  monitor on the sink (goal <= paplay + 40)"], ["cold", "  no stream on the sink before (goal <= paplay + 40)"]]) {
    const { paplay, app: ours } = firstPlays[key];
    line(label, fmt(median(paplay), 0).padStart(8), fmt(median(ours), 0).padStart(8),
      fmt(median(ours) - median(paplay), 0).padStart(10), range(paplay).padStart(13), range(ours).padStart(11));
  }
  line(`app: later readings, to first sound (ms, ${repeats})`, fmt(median(laterFirst), 0).padStart(8), range(laterFirst).padStart(11));
  line("app - paplay, later readings (ms; goal <= 40)", fmt(median(laterFirst) - paplayMs, 0).padStart(8));
  const ends = [firstReading, ...later].map((x) => x.end);
  line("app: last sound to the answer (ms; goal <= 20)", fmt(median(ends), 0).padStart(8), range(ends).padStart(11));
  line(`CPU per minute of sound (${partSeconds * cpuParts} s)`, "client".padStart(8), "server".padStart(8), "total".padStart(8));
  const row = (label, client, server) => line(label, fmt(perMinute(client), 2).padStart(8),
    fmt(perMinute(server), 2).padStart(8), fmt(perMinute(client + server), 2).padStart(8));
  row("  paplay", paplayCpu.client, paplayCpu.server);
  row("  app (whole tree, idle included)", appCpu, serverCpu);
  for (const [k, d] of threads.slice(0, 10)) line(`    ${k}`, fmt(perMinute(d / tick), 2).padStart(8));
  line("  ratio app/paplay (goal <= 5)", `${fmt((appCpu + serverCpu) / (paplayCpu.client + paplayCpu.server), 1)}x`);
  line(`idle CPU per minute (${idleWindow / 1000} s)`, "app".padStart(8), "server".padStart(8));
  line("  before any reading", fmt(idleBefore.app, 2).padStart(8), fmt(idleBefore.server, 2).padStart(8));
  line("  after a reading", fmt(idleAfter.app, 2).padStart(8), fmt(idleAfter.server, 2).padStart(8));
} finally {
  await app.invoke("key_delete", { group: "mistral" }).catch(() => {});
  await app.stop();
  app.home.remove();
  provider.close();
  monitor?.stop();
}
console.log("\nreading: done");
