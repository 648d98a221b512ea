// The app's footprint beside a bare web-view tray app (bench/bare-app), both
// under the bench's own display and sound server (scripts/run-bench.sh):
// idle memory hidden and shown, before and after a first use (and, with
// TALVIO_BENCH_OTHER, of a second build in turn), where it goes, start-up, command round
// trips, idle CPU, recording cost beside parecord, memory over open-and-send
// rounds of a long file, and the time from `dictation_send` to the first
// byte at the provider beside curl's upload of the same audio.
//
// TALVIO_BENCH_QUICK=1 shortens every wait and size: it only shows that the
// bench runs (its figures mean nothing then).
import { spawn, execFile } from "node:child_process";
import { createServer } from "node:http";
import { openSync, writeSync, closeSync, readFileSync, existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { appEnv, buildDir, binary, freePort, makeHome, sleep, waitFor } from "../../tests/e2e/lib/app.js";
import { Cdp } from "../../tests/e2e/lib/cdp.js";
import { cpuSeconds, processTree, threadTicks, tick } from "./proc.mjs";
import { firstUse, firstUseMissing, firstUseProvider, forgetFirstUse } from "./first-use.mjs";

const run = promisify(execFile);
const quick = process.env.TALVIO_BENCH_QUICK === "1";
const bare = join(buildDir, "bench", "bare-app", "bare-webview-app");
// Another build of the app (an older one, to compare) may stand in.
const appBinary = process.env.TALVIO_BENCH_APP || binary;
// TALVIO_BENCH_OTHER: a second build of the app started in turn with the two
// others by the load-event part (before and after a change, same load).
const otherBinary = process.env.TALVIO_BENCH_OTHER || "";
const settle = quick ? 1000 : 20000;        // idle time before memory is read
const cpuWindow = quick ? 1000 : 60000;     // idle CPU window
const recordWindow = quick ? 1000 : 60000;  // recording CPU window
const startRepeats = quick ? 1 : 3;
const calls = quick ? 20 : 1000;
const rounds = quick ? 2 : 6;
const fileSeconds = quick ? 5 : 600;
const only = (process.env.TALVIO_BENCH_ONLY ?? "").split(",").filter(Boolean);
const wanted = (part) => only.length === 0 || only.includes(part);

const fmt = (x, digits = 1) => (Number.isFinite(x) ? x.toFixed(digits) : "n/a");
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN;
};
const percentile = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)] : NaN;
};
const line = (label, ...cells) => console.log(`${label.padEnd(44)} ${cells.join("  ")}`);

// PSS of the whole tree in MiB.
function treePss(root) {
  return Object.values(pssByProcess(root)).reduce((a, b) => a + b, 0);
}

// PSS in MiB by kind of process: the program itself ("main"), the engine's
// zygotes, its renderer and whatever else it started.
function pssByProcess(root) {
  const out = {};
  for (const pid of processTree(root)) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
      if (!m) continue;
      // The engine rewrites its children's command lines as one string.
      const type = pid === root ? "main" : /--type=([\w-]+)/.exec(readFileSync(`/proc/${pid}/cmdline`, "utf8"))?.[1] ?? "other";
      out[type] = (out[type] ?? 0) + Number(m[1]) / 1024;
    } catch {}
  }
  return out;
}

// The program's own process: resident and private dirty memory in MiB.
// Unlike PSS they do not move with what other programs map (other web
// engines on a busy machine share the engine's pages and shrink every PSS).
function mainMemory(pid) {
  try {
    const t = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    const mib = (k) => Number(new RegExp(`^${k}:\\s+(\\d+) kB`, "m").exec(t)?.[1] ?? NaN) / 1024;
    return { rss: mib("Rss"), dirty: mib("Private_Dirty") };
  } catch {
    return { rss: NaN, dirty: NaN };
  }
}

// With TALVIO_BENCH_THREADS=1: where the CPU time of a window went.
function printThreads(label, before, after, windowMs) {
  if (process.env.TALVIO_BENCH_THREADS !== "1") return;
  const rows = [...after].map(([k, v]) => [k, v - (before.get(k) ?? 0)]).filter(([, d]) => d > 0).sort((a, b) => b[1] - a[1]);
  console.log(`  ${label}: CPU seconds per minute by thread`);
  for (const [k, d] of rows.slice(0, 12)) console.log(`    ${fmt((d / tick) * 60000 / windowMs, 2).padStart(6)}  ${k}`);
}

// --- starting either program ----------------------------------------------------
class Program {
  // kind: "app" | "bare"; hidden: started with --autostart.
  static async start(kind, { hidden = false, env = {}, args = [] } = {}) {
    const home = makeHome();
    const port = await freePort();
    const started = Date.now();
    const program = { app: appBinary, other: otherBinary, bare }[kind];
    const child = spawn(program, [...(hidden ? ["--autostart"] : []), ...args], {
      env: appEnv(home, { QTWEBENGINE_REMOTE_DEBUGGING: String(port), ...env }),
      stdio: ["ignore", "ignore", "pipe"],
    });
    const p = new Program(kind, child, home, port, started);
    child.stderr.on("data", (d) => (p.stderr += d));
    await p.attach();
    return p;
  }

  constructor(kind, child, home, port, started) {
    Object.assign(this, { kind, child, home, port, started, stderr: "" });
    this.exit = new Promise((r) => child.on("exit", r));
  }

  async attach() {
    const talvio = this.kind !== "bare";
    const prefix = talvio ? "talvio://localhost/" : "https://bare.invalid/";
    const target = await waitFor(`the ${this.kind} page`, async () => {
      const targets = await (await fetch(`http://127.0.0.1:${this.port}/json/list`)).json();
      return targets.find((t) => t.type === "page" && t.url.startsWith(prefix));
    }, 60000);
    this.cdp = await Cdp.connect(target.webSocketDebuggerUrl);
    const probe = talvio ? "typeof window.__talvio === 'object'" : "typeof window.__bare === 'object'";
    await waitFor("the bridge", () => this.cdp.evaluate(probe), 60000);
  }

  // One command through the bridge; the answer as the page sees it.
  call(text) {
    if (this.kind !== "bare") return this.cdp.evaluate(`window.__talvio.invoke("app_info").then((v) => JSON.stringify(v))`);
    return this.cdp.evaluate(`window.__bare.echo(${JSON.stringify(text ?? "{}")})`);
  }

  invoke(command, args = {}) {
    return this.cdp.evaluate(
      `window.__talvio.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})` +
        `.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }))`,
    );
  }

  // Milliseconds from spawn to the page's load event.
  async loadEvent() {
    const at = await waitFor("the load event", () =>
      this.cdp.evaluate(`(() => { const n = performance.getEntriesByType("navigation")[0];
        return n && n.loadEventEnd > 0 ? performance.timeOrigin + n.loadEventEnd : 0; })()`), 60000);
    return at - this.started;
  }

  async stop() {
    this.cdp?.close();
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGTERM");
    const ended = await Promise.race([this.exit, sleep(10000).then(() => "late")]);
    if (ended === "late") this.child.kill("SIGKILL");
    await this.exit;
    this.home.remove();
  }
}

// Start-up, then idle memory (and CPU for the hidden start) of one program;
// with `use`, also its idle memory after a first use: the app (either build)
// is used as a new user does (first-use.mjs), the bare app, which has no such
// actions, idles for as long as the app's use last took, so that both are
// read at the same age.
async function startAndIdle(kind, hidden, withCpu, use) {
  const p = await Program.start(kind, { hidden, env: use?.env ?? {} });
  try {
    // Milliseconds from spawn until a command came back through the bridge.
    await p.call("{}");
    const firstAnswer = Date.now() - p.started;
    const load = await p.loadEvent();
    await sleep(settle);
    const pss = treePss(p.child.pid);
    const main = mainMemory(p.child.pid);
    let cpu = NaN;
    if (withCpu) {
      const tree = processTree(p.child.pid);
      const before = cpuSeconds(tree);
      const threadsBefore = threadTicks(tree, { withPid: true });
      await sleep(cpuWindow);
      cpu = ((cpuSeconds(tree) - before) * 60000) / cpuWindow;
      printThreads(`${kind} idle`, threadsBefore, threadTicks(tree, { withPid: true }), cpuWindow);
    }
    const out = { load, firstAnswer, pss, mainRss: main.rss, mainDirty: main.dirty, cpu };
    if (use) {
      if (kind === "bare") await sleep(use.took[hidden]);
      else use.took[hidden] = await firstUse((command, args) => p.invoke(command, args));
      await sleep(settle);
      const after = mainMemory(p.child.pid);
      Object.assign(out, { usedPss: treePss(p.child.pid), usedRss: after.rss, usedDirty: after.dirty });
      if (kind !== "bare") await forgetFirstUse((command, args) => p.invoke(command, args));
    }
    return out;
  } finally {
    await p.stop();
  }
}

// The bare app, the app and, with TALVIO_BENCH_OTHER, a second build of it,
// started in turn (the order turned round every round, so that none is
// always the first after another's end), hidden then shown, each round.
async function idleAndStart(dir) {
  const idleStarts = quick ? 1 : Number(process.env.TALVIO_BENCH_IDLE_STARTS ?? startRepeats);
  const kinds = otherBinary ? ["bare", "app", "other"] : ["bare", "app"];
  const missing = firstUseMissing();
  const provider = missing ? null : await firstUseProvider(dir);
  // A first guess of the first use's length for the bare app of round 1.
  const use = provider && { env: provider.env, took: { true: 5000, false: 5000 } };
  console.log(`\n== idle memory, start-up, idle CPU (PSS ${settle / 1000} s after start, ${idleStarts} starts each, alternating; ` +
    `load ${readFileSync("/proc/loadavg", "utf8").split(" ")[0]})`);
  if (otherBinary) console.log(`app: ${appBinary}\nother: ${otherBinary}`);
  console.log(use
    ? `after first use: PSS ${settle / 1000} s after one dictation (microphone, key read), one reading aloud and one AI action ` +
      `through the fake provider; the bare app has no such actions: read idle at the same age`
    : `after first use: skipped (${missing})`);
  const results = Object.fromEntries(kinds.map((k) => [k, { true: [], false: [] }]));
  try {
    for (let r = 0; r < idleStarts; r++) {
      for (const hidden of [true, false]) {
        for (const kind of r % 2 ? [...kinds].reverse() : kinds) {
          results[kind][hidden].push(await startAndIdle(kind, hidden, hidden && r === 0, use));
        }
      }
      // A long part says where it is (a quiet run of five rounds takes half an hour).
      console.log(`round ${r + 1} of ${idleStarts} done, load ${readFileSync("/proc/loadavg", "utf8").split(" ")[0]}`);
    }
  } finally {
    provider?.stop();
  }
  const m = (kind, hidden, key) => median(results[kind][hidden].map((x) => x[key]).filter(Number.isFinite));
  const builds = kinds.filter((k) => k !== "bare");
  line("", "bare".padStart(9), ...builds.flatMap((k) => [k.padStart(9), "ratio".padStart(7)]),
    ...(otherBinary ? ["app/other".padStart(9)] : []));
  const row = (label, hidden, key, unit, digits = 1) => {
    const b = m("bare", hidden, key);
    const cells = builds.flatMap((k) => [fmt(m(k, hidden, key), digits).padStart(9), `${fmt(m(k, hidden, key) / b, 3)}x`.padStart(7)]);
    const pair = otherBinary ? [`${fmt(m("app", hidden, key) / m("other", hidden, key), 3)}x`.padStart(9)] : [];
    line(`${label} (${unit})`, fmt(b, digits).padStart(9), ...cells, ...pair);
  };
  row("idle PSS, hidden", true, "pss", "MiB");
  row("idle PSS, shown", false, "pss", "MiB");
  row("program's process resident, hidden", true, "mainRss", "MiB");
  row("program's process resident, shown", false, "mainRss", "MiB");
  row("program's process private dirty, hidden", true, "mainDirty", "MiB");
  row("program's process private dirty, shown", false, "mainDirty", "MiB");
  if (use) {
    row("after first use: PSS, hidden", true, "usedPss", "MiB");
    row("after first use: PSS, shown", false, "usedPss", "MiB");
    row("after first use: resident, hidden", true, "usedRss", "MiB");
    row("after first use: resident, shown", false, "usedRss", "MiB");
    row("after first use: private dirty, hidden", true, "usedDirty", "MiB");
    row("after first use: private dirty, shown", false, "usedDirty", "MiB");
  }
  row("start to load event, hidden", true, "load", "ms", 0);
  row("start to load event, shown", false, "load", "ms", 0);
  row("start to first answered command, hidden", true, "firstAnswer", "ms", 0);
  row("start to first answered command, shown", false, "firstAnswer", "ms", 0);
  const cb = m("bare", true, "cpu");
  line("idle CPU, hidden (s per minute)", fmt(cb, 2).padStart(9), ...builds.flatMap((k) => {
    const c = m(k, true, "cpu");
    return [fmt(c, 2).padStart(9), `${c >= cb ? "+" : ""}${fmt(c - cb, 2)} s`.padStart(7)];
  }));
  // Each start's tree PSS, to tell a round that another engine's start or
  // end on the machine moved (the shared pages' share moves every PSS).
  console.log("each start's PSS (MiB), in rounds: before use | after first use");
  for (const hidden of [true, false]) {
    for (const k of kinds) {
      const cells = results[k][hidden].map((x) => `${fmt(x.pss)}${use ? ` | ${fmt(x.usedPss)}` : ""}`);
      line(`  ${k}, ${hidden ? "hidden" : "shown"}`, cells.join(", "));
    }
  }
}

// --- start to the load event, many starts -------------------------------------
// Only the start: each program started, its load event read and stopped at
// once, hidden and shown, the two programs alternating, so both see the
// same machine load.
async function loadEvents() {
  const starts = quick ? 1 : Number(process.env.TALVIO_BENCH_STARTS ?? 12);
  console.log(`\n== start to the page's load event (${starts} interleaved starts each, ms)`);
  const kinds = otherBinary ? ["bare", "app", "other"] : ["bare", "app"];
  const times = Object.fromEntries(kinds.map((k) => [k, { true: [], false: [] }]));
  for (let r = 0; r < starts; r++) {
    for (const hidden of [true, false]) {
      for (const kind of r % 2 ? [...kinds].reverse() : kinds) {
        const p = await Program.start(kind, { hidden });
        try {
          times[kind][hidden].push(await p.loadEvent());
        } finally {
          await p.stop();
        }
      }
    }
  }
  line("", "bare".padStart(9), "app".padStart(9), "ratio".padStart(7), "app range".padStart(13),
    ...(otherBinary ? ["other".padStart(9), "ratio".padStart(7)] : []));
  for (const hidden of [true, false]) {
    const b = median(times.bare[hidden]);
    const a = median(times.app[hidden]);
    const range = `${fmt(Math.min(...times.app[hidden]), 0)}-${fmt(Math.max(...times.app[hidden]), 0)}`;
    const o = otherBinary ? median(times.other[hidden]) : NaN;
    line(`load event, ${hidden ? "hidden" : "shown"}, median`, fmt(b, 0).padStart(9), fmt(a, 0).padStart(9),
      `${fmt(a / b, 2)}x`.padStart(7), range.padStart(13),
      ...(otherBinary ? [fmt(o, 0).padStart(9), `${fmt(o / b, 2)}x`.padStart(7)] : []));
  }
}

// --- where the idle memory goes ------------------------------------------------
// The app's page as markup and style only: what is in its document once it
// has started, without the script, as a page the bare app can show.
const snapshotPage = `(() => {
  const style = [...document.styleSheets].map((s) => [...s.cssRules].map((r) => r.cssText).join("\\n")).join("\\n");
  const root = document.documentElement.cloneNode(true);
  root.querySelectorAll("script, link, style").forEach((e) => e.remove());
  const css = document.createElement("style");
  css.textContent = style;
  root.querySelector("head").append(css);
  return "<!doctype html>" + root.outerHTML;
})()`;

// The hidden app, the bare app, and the bare app showing the app's markup
// without its script: the renderer's share of the gap splits into the cost
// of the document (elements, controls, style) and the cost of the script.
async function idleSplit(dir) {
  console.log(`\n== where the idle memory goes (hidden, PSS ${settle / 1000} s after start, MiB)`);
  const measure = async (kind, args = []) => {
    const p = await Program.start(kind, { hidden: true, args });
    try {
      await p.call("{}");
      await sleep(settle);
      return { split: pssByProcess(p.child.pid), page: kind === "app" ? await p.cdp.evaluate(snapshotPage) : null };
    } finally {
      await p.stop();
    }
  };
  const app = await measure("app");
  const markupFile = join(dir, "footprint-markup.html");
  writeFileSync(markupFile, app.page);
  const bareRun = await measure("bare");
  const markup = await measure("bare", ["--html", markupFile]);
  const kinds = [...new Set(["main", "zygote", "renderer", ...[app, bareRun, markup].flatMap((r) => Object.keys(r.split))])];
  line("", "bare".padStart(9), "+markup".padStart(9), "app".padStart(9), "app-bare".padStart(9));
  const total = (r) => Object.values(r.split).reduce((a, b) => a + b, 0);
  const cell = (x) => fmt(x ?? 0).padStart(9);
  for (const k of kinds) {
    line(k, cell(bareRun.split[k]), cell(markup.split[k]), cell(app.split[k]), cell((app.split[k] ?? 0) - (bareRun.split[k] ?? 0)));
  }
  line("whole tree", cell(total(bareRun)), cell(total(markup)), cell(total(app)), cell(total(app) - total(bareRun)));
  const elements = (app.page.match(/<[a-z]/g) ?? []).length;
  line(`renderer: the markup, ${elements} elements`, cell((markup.split.renderer ?? 0) - (bareRun.split.renderer ?? 0)));
  line("renderer: the script (app - +markup)", cell((app.split.renderer ?? 0) - (markup.split.renderer ?? 0)));
}

// --- command round trips ------------------------------------------------------
async function roundTrips() {
  console.log(`\n== ${calls} sequential round trips from the page (ms)`);
  // The page's clock steps by 0.1 ms, about a round trip: the mean over the
  // whole loop, read once at each end, is the finer figure.
  const loop = (expr) => `(async () => { const t = []; const start = performance.now();
    for (let i = 0; i < ${calls}; i++) {
    const a = performance.now(); await ${expr}; t.push(performance.now() - a); }
    return { t, mean: (performance.now() - start) / ${calls} }; })()`;
  const out = {};
  const means = {};
  for (const kind of quick ? ["bare", "app"] : ["bare", "app", "bare", "app"]) {
    const p = await Program.start(kind, { hidden: true });
    try {
      await sleep(quick ? 200 : 2000); // let the page's own start-up calls pass
      let run;
      if (kind === "app") {
        run = await p.cdp.evaluate(loop(`window.__talvio.invoke("app_info")`));
      } else {
        // The echo carries a text as long as the app's answer.
        const text = JSON.stringify({ name: "Talvio", version: "1.0.1", identifier: "app.talvio.desktop", platform: "linux" });
        run = await p.cdp.evaluate(loop(`window.__bare.echo(${JSON.stringify(text)})`));
      }
      (out[kind] ??= []).push(...run.t);
      (means[kind] ??= []).push(run.mean);
    } finally {
      await p.stop();
    }
  }
  const mean = (kind) => means[kind].reduce((a, b) => a + b, 0) / means[kind].length;
  line("", "median".padStart(8), "p99".padStart(8), "mean".padStart(8));
  for (const kind of ["bare", "app"]) {
    line(kind === "bare" ? "bare web-channel echo" : "app_info", fmt(median(out[kind]), 3).padStart(8),
      fmt(percentile(out[kind], 99), 3).padStart(8), fmt(mean(kind), 3).padStart(8));
  }
  line("ratio app/bare", `${fmt(median(out.app) / median(out.bare), 2)}x`.padStart(8),
    `${fmt(percentile(out.app, 99) / percentile(out.bare, 99), 2)}x`.padStart(8), `${fmt(mean("app") / mean("bare"), 2)}x`.padStart(8));
}

// Sequential writes of the texts (draft_save) from the page, 1 KB each, with
// the data key at hand (fetched by the start; the first write waits for it,
// and is left out), against the app_info round trip of the same start: what a
// write costs over the bridge's own round trip. With TALVIO_BENCH_OTHER the
// other build runs in turn, and its figures are set beside the app's.
async function draftWrites() {
  console.log(`\n== ${calls} sequential 1 KB draft_save from the page (ms)`);
  const text = "draft words ".repeat(86).slice(0, 1024);
  const loop = (expr) => `(async () => { const t = []; const start = performance.now();
    for (let i = 0; i < ${calls}; i++) {
    const a = performance.now(); await ${expr}; t.push(performance.now() - a); }
    return { t, mean: (performance.now() - start) / ${calls} }; })()`;
  const kinds = otherBinary ? ["app", "other"] : ["app"];
  const runs = {};
  for (let round = 0; round < (quick ? 1 : 3); round++) {
    for (const kind of round % 2 ? [...kinds].reverse() : kinds) {
      const p = await Program.start(kind, { hidden: true });
      try {
        await sleep(quick ? 200 : 2000); // the page's own start-up calls, the key's fetch
        // The first write waits for the data key if the start's fetch has not
        // brought it yet.
        const first = await p.invoke("draft_save", { draft: { dictation: text, speech: "" } });
        if (!first.ok) throw new Error(`draft_save failed: ${JSON.stringify(first)}`);
        const writes = await p.cdp.evaluate(loop(`window.__talvio.invoke("draft_save", { draft: { dictation: ${JSON.stringify(text)} + i, speech: "" } })`));
        const info = await p.cdp.evaluate(loop(`window.__talvio.invoke("app_info")`));
        (runs[kind] ??= []).push({ writes, info });
      } finally {
        await p.stop();
      }
    }
  }
  const all = (kind, key) => runs[kind].flatMap((r) => r[key].t);
  const mean = (kind, key) => runs[kind].reduce((a, r) => a + r[key].mean, 0) / runs[kind].length;
  line("", "median".padStart(8), "p99".padStart(8), "mean".padStart(8), "means".padStart(24));
  for (const kind of kinds) {
    for (const key of ["writes", "info"]) {
      line(`${kind === "app" ? "app" : "other"}: ${key === "writes" ? "draft_save 1 KB" : "app_info"}`,
        fmt(median(all(kind, key)), 3).padStart(8), fmt(percentile(all(kind, key), 99), 3).padStart(8),
        fmt(mean(kind, key), 3).padStart(8), runs[kind].map((r) => fmt(r[key].mean, 3)).join(" / ").padStart(24));
    }
  }
  if (otherBinary) {
    line("draft_save app/other", `${fmt(median(all("app", "writes")) / median(all("other", "writes")), 2)}x`.padStart(8),
      `${fmt(percentile(all("app", "writes"), 99) / percentile(all("other", "writes"), 99), 2)}x`.padStart(8),
      `${fmt(mean("app", "writes") / mean("other", "writes"), 2)}x`.padStart(8));
  }
}

// --- a fake provider that notes when each request's first bytes arrive ------------
async function startProvider() {
  const arrivals = [];
  const precise = []; // performance.now() of the same arrivals
  const server = createServer((req, res) => {
    arrivals.push(Date.now());
    precise.push(performance.now());
    let bytes = 0;
    req.on("data", (d) => (bytes += d.length));
    req.on("end", () => {
      const text = "hello from the bench provider";
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ text, languages: [{ code: "en" }], usage: { seconds: 1 },
        segments: [{ text, start: 0, end: 1, speaker_id: "speaker_1" }],
        choices: [{ index: 0, message: { role: "assistant", content: text }, finish_reason: "stop" }] }));
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { server, arrivals, precise, base: `http://127.0.0.1:${server.address().port}` };
}

// A 16-bit PCM WAV of a quiet tone with a little noise.
function writeWav(path, rate, channels, seconds) {
  const frames = rate * seconds;
  const dataBytes = frames * channels * 2;
  const header = Buffer.alloc(44);
  header.write("RIFF", 0); header.writeUInt32LE(36 + dataBytes, 4); header.write("WAVE", 8);
  header.write("fmt ", 12); header.writeUInt32LE(16, 16); header.writeUInt16LE(1, 20);
  header.writeUInt16LE(channels, 22); header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * channels * 2, 28); header.writeUInt16LE(channels * 2, 32);
  header.writeUInt16LE(16, 34); header.write("data", 36); header.writeUInt32LE(dataBytes, 40);
  const fd = openSync(path, "w");
  writeSync(fd, header);
  const chunkFrames = rate;
  const chunk = Buffer.alloc(chunkFrames * channels * 2);
  for (let f = 0; f < frames; f += chunkFrames) {
    for (let i = 0; i < chunkFrames; i++) {
      const v = Math.round(3000 * Math.sin((2 * Math.PI * 440 * (f + i)) / rate) + (Math.random() - 0.5) * 600);
      for (let c = 0; c < channels; c++) chunk.writeInt16LE(v, (i * channels + c) * 2);
    }
    writeSync(fd, chunk, 0, Math.min(chunkFrames, frames - f) * channels * 2);
  }
  closeSync(fd);
}

async function withProviderApp(provider, body) {
  const p = await Program.start("app", { hidden: true, env: { TALVIO_PROVIDER_URLS: JSON.stringify({ mistral: `${provider.base}/v1` }) } });
  try {
    const saved = await p.invoke("key_save", { group: "mistral", key: "bench-mistral-key" });
    if (!saved.ok) throw new Error(`key_save: ${JSON.stringify(saved)}`);
    const consent = await p.invoke("consent_set", { consent: true });
    if (!consent.ok) throw new Error(`consent_set: ${JSON.stringify(consent)}`);
    return await body(p);
  } finally {
    await p.invoke("key_delete", { group: "mistral" }).catch(() => {});
    await p.stop();
  }
}

// Six rounds of opening a long file and sending it: memory after each, and
// the time from `dictation_send` to the provider's first byte.
async function sendRounds(dir) {
  console.log(`\n== ${rounds} rounds of opening a ${fmt(fileSeconds / 60, 1)}-minute 48 kHz stereo WAV and sending it`);
  const long = join(dir, "long-48k.wav");
  const small = join(dir, "long-16k.wav");
  writeWav(long, 48000, 2, fileSeconds);
  writeWav(small, 16000, 1, fileSeconds);
  const provider = await startProvider();
  try {
    await withProviderApp(provider, async (p) => {
      await sleep(quick ? 200 : 3000);
      line("PSS before the first round (MiB)", fmt(treePss(p.child.pid)));
      const pss = [];
      const firstByte = [];
      for (let r = 1; r <= rounds; r++) {
        const opened = await p.invoke("file_open", { path: long });
        if (!opened.ok) throw new Error(`file_open: ${JSON.stringify(opened)}`);
        const seen = provider.arrivals.length;
        const asked = Date.now();
        const sent = await p.invoke("dictation_send", { source: { kind: "pending", id: opened.value.id } });
        if (!sent.ok) throw new Error(`dictation_send: ${JSON.stringify(sent)}`);
        firstByte.push(provider.arrivals[seen] - asked);
        await sleep(quick ? 200 : 2000);
        pss.push(treePss(p.child.pid));
        line(`round ${r}: PSS (MiB), send to first byte (ms)`, fmt(pss.at(-1)).padStart(7), String(firstByte.at(-1)).padStart(5));
      }
      line("PSS after the last round / after the first", `${fmt(pss.at(-1) / pss[0], 3)}x`);
      line("send to first byte, median (ms)", fmt(median(firstByte), 0));
    });
    // curl uploading the 16 kHz WAV the app would send.
    const times = [];
    for (let i = 0; i < 5; i++) {
      const seen = provider.arrivals.length;
      const asked = Date.now();
      const started = performance.now();
      await run("curl", ["-s", "-o", "/dev/null", "-F", `file=@${small};type=audio/wav`, "-F", "model=bench",
        `${provider.base}/v1/audio/transcriptions`]);
      times.push({ first: provider.arrivals[seen] - asked, whole: performance.now() - started });
    }
    line("curl upload of the 16 kHz WAV: first byte, whole (ms)", fmt(median(times.map((t) => t.first)), 0),
      fmt(median(times.map((t) => t.whole)), 0));
  } finally {
    provider.server.close();
  }
}

// --- an AI action: the command to the provider's first byte ---------------------
// `ai_run` from the page, its key read from the credential store each time,
// beside a client that is already running and connected (node's own HTTP
// client with a kept-alive connection) sending a body of the same size.
async function aiRuns() {
  const runs = quick ? 3 : 30;
  console.log(`\n== ${runs} AI actions: from asking to the first byte at the provider (ms)`);
  const provider = await startProvider();
  const text = Array.from({ length: 20 }, (_, i) => `The meeting on day ${i} was about the plan.`).join(" ");
  try {
    const app = [];
    await withProviderApp(provider, async (p) => {
      const settings = (await p.invoke("settings_get")).value;
      const stored = await p.invoke("settings_set", { settings: { ...settings, ai: { ...settings.ai, provider: "mistral" } } });
      if (!stored.ok) throw new Error(`settings_set: ${JSON.stringify(stored)}`);
      await sleep(quick ? 200 : 2000);
      for (let i = 0; i < runs; i++) {
        const seen = provider.precise.length;
        const asked = performance.now();
        const ran = await p.invoke("ai_run", { action: { kind: "summarize" }, text });
        if (!ran.ok || ran.value.kind !== "done") throw new Error(`ai_run: ${JSON.stringify(ran)}`);
        app.push(provider.precise[seen] - asked);
      }
    });
    const { request, Agent } = await import("node:http");
    const agent = new Agent({ keepAlive: true, maxSockets: 1 });
    const body = JSON.stringify({ model: "mistral-small-latest", messages: [{ role: "system", content: "x".repeat(1500) },
      { role: "user", content: text }] });
    const post = () => new Promise((resolvePost, reject) => {
      const req = request(`${provider.base}/v1/chat/completions`, { method: "POST", agent,
        headers: { "content-type": "application/json", authorization: "Bearer bench", "content-length": Buffer.byteLength(body) } },
      (res) => { res.resume(); res.on("end", resolvePost); });
      req.on("error", reject);
      req.end(body);
    });
    await post(); // connected and warm, as the app's client is after its first request
    const resident = [];
    for (let i = 0; i < runs; i++) {
      const seen = provider.precise.length;
      const asked = performance.now();
      await post();
      resident.push(provider.precise[seen] - asked);
    }
    agent.destroy();
    const later = app.slice(1);
    line("", "first".padStart(8), "median".padStart(8), "p90".padStart(8));
    line("ai_run (the first run sets up the HTTP client)", fmt(app[0], 1).padStart(8), fmt(median(later), 1).padStart(8),
      fmt(percentile(later, 90), 1).padStart(8));
    line("resident HTTP client, kept-alive connection", fmt(resident[0], 1).padStart(8), fmt(median(resident), 1).padStart(8),
      fmt(percentile(resident, 90), 1).padStart(8));
    line("ai_run above the resident client, median (ms)", fmt(median(later) - median(resident), 1));
  } finally {
    provider.server.close();
  }
}

// --- recording ----------------------------------------------------------------
function pulsePid() {
  const pid = Number(process.env.TALVIO_PA_PID);
  return Number.isFinite(pid) && pid > 0 ? pid : null;
}

async function recording() {
  console.log(`\n== recording for ${recordWindow / 1000} s: CPU seconds per minute of recording`);
  const pa = pulsePid();
  if (!pa) {
    console.log("no sound server of the bench's own: skipped");
    return;
  }
  // parecord of the same source: once with the server's default fragments
  // (about 2 s, what a recorder with no meter needs), once with fragments of
  // the level interval, which is what the server and a client must at least
  // do for a meter that moves every 50 ms.
  async function parecordCpu(extra) {
    const args = ["--raw", "--format=s16le", "--rate=16000", "--channels=1", ...extra, "/dev/null"];
    const child = spawn("parecord", args, { stdio: "ignore" });
    await sleep(500);
    const serverBefore = cpuSeconds([pa]);
    const clientBefore = cpuSeconds([child.pid]);
    await sleep(recordWindow);
    const client = cpuSeconds([child.pid]) - clientBefore;
    const server = cpuSeconds([pa]) - serverBefore;
    child.kill("SIGTERM");
    await new Promise((r) => child.on("exit", r));
    return { client, server };
  }
  const plain = await parecordCpu([]);
  const metered = await parecordCpu(["--latency-msec=50"]);
  let paBefore, before;

  const p = await Program.start("app", { hidden: true });
  try {
    await sleep(quick ? 200 : 2000);
    const tree = processTree(p.child.pid);
    await p.cdp.evaluate(`(window.__levels = 0, window.__talvio.listen("recording://level", () => window.__levels++)).then(() => true)`);
    const started = await p.invoke("recording_start");
    if (!started.ok) throw new Error(`recording_start: ${JSON.stringify(started)}`);
    await sleep(500);
    paBefore = cpuSeconds([pa]);
    before = cpuSeconds(tree);
    const levelsBefore = await p.cdp.evaluate("window.__levels");
    const threadsBefore = threadTicks(tree, { withPid: true });
    await sleep(recordWindow);
    const appCpu = cpuSeconds(tree) - before;
    printThreads("app recording", threadsBefore, threadTicks(tree, { withPid: true }), recordWindow);
    const paForApp = cpuSeconds([pa]) - paBefore;
    const levels = (await p.cdp.evaluate("window.__levels")) - levelsBefore;
    const stopped = await p.invoke("recording_stop");
    if (stopped.ok) await p.invoke("dictation_discard", { id: stopped.value.id });
    const perMinute = (x) => (x * 60000) / recordWindow;
    line("", "client".padStart(8), "server".padStart(8), "total".padStart(8));
    const row = (name, client, server) =>
      line(name, fmt(perMinute(client), 2).padStart(8), fmt(perMinute(server), 2).padStart(8),
        fmt(perMinute(client + server), 2).padStart(8));
    row("parecord", plain.client, plain.server);
    row("parecord, 50 ms fragments", metered.client, metered.server);
    row("app (whole tree, idle included)", appCpu, paForApp);
    line("ratio app/parecord", `${fmt((appCpu + paForApp) / (plain.client + plain.server), 1)}x`);
    line("ratio app/parecord with 50 ms fragments",
      `${fmt((appCpu + paForApp) / (metered.client + metered.server), 1)}x`);
    line("level events per second", fmt((levels * 1000) / recordWindow, 1));
  } finally {
    await p.stop();
  }
}

// --- main ---------------------------------------------------------------------
for (const path of [appBinary, bare, ...(otherBinary ? [otherBinary] : [])]) {
  if (!existsSync(path)) {
    console.error(`footprint: ${path} is not built`);
    process.exit(1);
  }
}
const dir = process.env.TALVIO_TEST_HOME ?? "/tmp";
if (wanted("idle")) await idleAndStart(dir);
if (wanted("start")) await loadEvents();
if (wanted("split")) await idleSplit(dir);
if (wanted("ipc")) await roundTrips();
if (wanted("draft")) await draftWrites();
if (wanted("record")) await recording();
if (wanted("send")) await sendRounds(dir);
if (wanted("ai")) await aiRuns();
console.log("\nfootprint: done");
