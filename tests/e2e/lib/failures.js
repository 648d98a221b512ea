// What a failing test says about the programs it started: the tail of each
// one's standard error, how it ended, what the kernel logged about it (a
// crash is only ever seen there), and a screenshot of its page when it
// still answers. Every test file gets this through the module that starts
// the programs (app.js), which notes each one here.
//
// A program's standard error goes straight to a file of its own under
// test-output/logs/, so that it is there even when this test process hangs
// or is ended; the logs of a file whose tests all passed are removed at its
// end.
import { execFile } from "node:child_process";
import { mkdirSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { basename, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { afterEach, beforeEach } from "node:test";

const run = promisify(execFile);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms).unref());
// Where the tests keep their screenshots, and the programs' logs.
export const outputDir = resolve(dirname(fileURLToPath(import.meta.url)), "../../../test-output");
const TAIL_LINES = 60;
// A program that no longer answers must not hold the report up.
const SCREENSHOT_LIMIT_MS = 10000;

// The tests running now, innermost last, each with the programs started
// while it was the innermost one.
const running = [];
const logs = [];
let failed = false;

beforeEach((t) => {
  running.push({ t, apps: [] });
});

afterEach(async (t) => {
  const at = running.findLastIndex((entry) => entry.t === t);
  const [entry] = at < 0 ? [] : running.splice(at, 1);
  if (t.passed || !entry) return;
  failed = true;
  for (const app of entry.apps) await report(t.name, app);
});

// The logs of a process whose tests all passed go at its end (also of a
// script that is no test, such as a bench, that ends well); otherwise they
// stay beside the screenshots.
process.on("exit", (code) => {
  if (failed || code !== 0) return;
  for (const file of logs) rmSync(file, { force: true });
});

// Something failed that no test reports (the file was ended): the logs stay.
export function keepLogs() {
  failed = true;
}

// A new file for the standard error of a program about to start; its
// descriptor is for the child's stdio.
export function openLog() {
  const dir = join(outputDir, "logs");
  mkdirSync(dir, { recursive: true });
  const stem = basename(process.argv[1] ?? "e2e", ".js");
  const file = join(dir, `${stem}-${process.pid}-${logs.length + 1}.log`);
  logs.push(file);
  return { file, fd: openSync(file, "a") };
}

// The kernel's clock (seconds since boot), which its log lines carry.
function kernelNow() {
  return Number(readFileSync("/proc/uptime", "utf8").split(" ")[0]);
}

// Notes a program just started (or attached to) for the test running now
// (a bench script, which runs none, keeps its programs' logs when it fails).
export function note(app) {
  app.startedAt = kernelNow();
  running.at(-1)?.apps.push(app);
}

export function tail(text, lines = TAIL_LINES) {
  const all = text.split("\n");
  if (all.at(-1) === "") all.pop();
  return all.slice(-lines).join("\n");
}

// The kernel's lines since `since` about the program: those naming it or
// its pid, and every fault (a crash in one of its threads names the
// thread, not the program). Empty when the log cannot be read.
export async function kernelLines(since, pid) {
  let text = "";
  for (const [command, args] of [["dmesg", []], ["journalctl", ["-k", "-o", "short-monotonic", "--no-pager", "-q"]]]) {
    try {
      text = (await run(command, args, { timeout: 5000, maxBuffer: 64 << 20 })).stdout;
      if (text.trim()) break;
    } catch {
      text = "";
    }
  }
  const about = new RegExp(`talvio|\\[${pid}\\]|segfault|traps:|general protection|Killed process|oom|invalid opcode`, "i");
  return text.split("\n").filter((line) => {
    const stamp = /^\[\s*(\d+\.\d+)\]/.exec(line);
    return stamp && Number(stamp[1]) >= since - 1 && about.test(line);
  });
}

function slug(text) {
  return text.replace(/[^A-Za-z0-9]+/g, "-").replace(/^-|-$/g, "").slice(0, 80);
}

// A program this test started says how it ended; of one it only attached
// to, the system tells whether it still runs.
function howItEnded(app) {
  if (app.logFile) {
    const { exitCode, signalCode } = app.child;
    if (signalCode) return `was ended by ${signalCode}`;
    return exitCode === null ? "still runs" : `ended with exit status ${exitCode}`;
  }
  try {
    const state = readFileSync(`/proc/${app.child.pid}/stat`, "utf8").replace(/^.*\) /s, "")[0];
    return state === "Z" ? "has ended" : "still runs";
  } catch {
    return "has ended";
  }
}

async function report(testName, app) {
  const pid = app.child.pid;
  // A program whose connection went has ended or is ending (a core being
  // written): how, is known a moment later.
  if (app.logFile && app.cdp?.closed) await Promise.race([app.exit, sleep(5000)]);
  const out = [`e2e: "${testName}" failed; the program it started (pid ${pid}) ${howItEnded(app)}.`];
  if (app.logFile) {
    out.push(`The last ${TAIL_LINES} lines of its standard error (all of it: ${app.logFile}):`, tail(app.stderr) || "(nothing)");
  }
  const kernel = await kernelLines(app.startedAt, pid);
  if (kernel.length) out.push("The kernel logged since it started:", ...kernel);
  if (app.cdp && !app.cdp.closed) {
    const file = join(outputDir, `failed-${slug(testName)}-${pid}.png`);
    try {
      const png = await Promise.race([
        app.screenshot(),
        new Promise((_, reject) => setTimeout(() => reject(new Error("no answer")), SCREENSHOT_LIMIT_MS).unref()),
      ]);
      writeFileSync(file, png);
      out.push(`Its page as the test failed: ${file}`);
    } catch (e) {
      out.push(`No screenshot of its page: ${e.message}`);
    }
  }
  process.stderr.write(`${out.join("\n")}\n`);
}
