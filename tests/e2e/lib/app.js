// Starts the real desktop binary with folders of its own and attaches to its
// page. Everything reaches the back-end the way the page does: through
// window.__talvio (invoke, listen).
import assert from "node:assert/strict";
import { spawn, execFile } from "node:child_process";
import { closeSync, existsSync, mkdtempSync, mkdirSync, chmodSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { createServer } from "node:net";
import { fileURLToPath } from "node:url";
import { after } from "node:test";
import { promisify } from "node:util";
import { Cdp, ConnectionClosed } from "./cdp.js";
import { keepLogs, note, openLog, outputDir } from "./failures.js";

const run = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, "../../..");
export const buildDir = process.env.TALVIO_BUILD_DIR ?? join(repoRoot, "build");
export const binary = join(buildDir, "desktop", "talvio");
export { outputDir };

// The time limit of each test (node --test's own `timeout`): about four
// times the longest it took on two busy cores, in whole minutes and at
// least two, so that a program that hangs fails its test within minutes and
// with its log (lib/failures.js); scripts/tests.d/e2e.sh bounds each file
// too.
export const MINUTE = 60000;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` until it gives a truthy value; fails after `limitMs` with
// `what` in the message. (Waiting, not a timing assertion: the bound is
// only ever reached when something is broken, so it is long enough for a
// machine busy with other work.) A probe that does not answer by the bound
// (a program that hangs) ends the wait too, and one whose DevTools
// connection has gone ends it at once: nothing can come over it any more.
const NO_ANSWER = Symbol("no answer");
export async function waitFor(what, probe, limitMs = 60000) {
  const end = Date.now() + limitMs;
  let last;
  while (Date.now() < end) {
    let timer;
    const bound = new Promise((resolveBound) => (timer = setTimeout(resolveBound, Math.max(end - Date.now(), 0), NO_ANSWER)));
    try {
      const value = await Promise.race([probe(), bound]);
      if (value === NO_ANSWER) {
        last = new Error("the last check had no answer");
        break;
      }
      if (value) return value;
    } catch (e) {
      if (e instanceof ConnectionClosed) throw new Error(`gave up waiting for ${what}: ${e.message}`);
      last = e;
    } finally {
      clearTimeout(timer);
    }
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
}

// The pid of the program that replaced `app`'s (a relaunch), once it holds
// the instance lock. It writes to the same standard error as the program
// it replaced, so a start that never gets that far says why in `app.stderr`
// (the wait ends as soon as it says it could not start).
export async function successorOf(app, home = app.home, limitMs = 60000) {
  const lockFile = join(home.runtime, "app.talvio.desktop.lock");
  const failed = Symbol("the new program could not start");
  return waitFor("the new process to hold the lock", () => {
    if (/^talvio: the app could not start/m.test(app.stderr)) return failed;
    if (!existsSync(lockFile)) return null;
    const pid = Number(readFileSync(lockFile, "utf8").split("\n")[0]);
    return pid && pid !== app.child.pid ? pid : null;
  }, limitMs).then((pid) => {
    if (pid === failed) throw new Error("the new process could not start");
    return pid;
  }).catch((e) => {
    throw new Error(`${e.message}; the log of both programs:\n${app.stderr}`);
  });
}

// A TCP port on 127.0.0.1 that nothing listens on just now.
export async function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

// A fresh set of per-user folders (home, config, data, cache, runtime).
export function makeHome() {
  const root = mkdtempSync(join(tmpdir(), "talvio-e2e-"));
  const dirs = {
    root,
    home: join(root, "home"),
    config: join(root, "config"),
    data: join(root, "data"),
    cache: join(root, "cache"),
    runtime: join(root, "runtime"),
  };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true });
  chmodSync(dirs.runtime, 0o700);
  // Made by the program itself (0700) when the data folder first refuses a
  // write; never the system-wide one, which other runs share.
  dirs.spare = join(root, "spare");
  dirs.configFolder = join(dirs.config, "app.talvio.desktop");
  dirs.dataFolder = join(dirs.data, "app.talvio.desktop");
  dirs.remove = () => rmSync(root, { recursive: true, force: true });
  return dirs;
}

export function appEnv(home, extra = {}) {
  return {
    ...process.env,
    HOME: home.home,
    XDG_CONFIG_HOME: home.config,
    XDG_DATA_HOME: home.data,
    XDG_CACHE_HOME: home.cache,
    XDG_RUNTIME_DIR: home.runtime,
    TALVIO_SPARE_DIR: home.spare,
    QTWEBENGINE_DISABLE_SANDBOX: "1",
    QTWEBENGINE_CHROMIUM_FLAGS: "--disable-gpu --disable-background-networking --disable-component-update",
    ...extra,
  };
}

// Runs the binary to its end (for launches that end by themselves).
export function runToEnd(args, env, limitMs = 30000) {
  return new Promise((resolveRun) => {
    const child = spawn(binary, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (d) => (stdout += d));
    child.stderr.on("data", (d) => (stderr += d));
    const timer = setTimeout(() => child.kill("SIGKILL"), limitMs);
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      resolveRun({ code, signal, stdout, stderr });
    });
  });
}

// Programs this file started that have not ended. One left running (a test
// whose clean-up failed part-way) would hold the test file open for good,
// and the suite with it: once the file's tests are done it is ended.
const running = new Set();
after(() => {
  for (const child of running) {
    process.stderr.write(`e2e: a program (pid ${child.pid}) was still running after the tests; ending it\n`);
    child.kill("SIGKILL");
  }
});
// The test runner ends a file that overran its time limit with SIGTERM; its
// programs would live on without it.
process.once("SIGTERM", () => {
  keepLogs();
  for (const child of running) child.kill("SIGKILL");
  process.exit(1);
});

export class App {
  static async start({ home = makeHome(), args = [], env = {}, program = binary } = {}) {
    const port = await freePort();
    const log = openLog();
    let child;
    try {
      child = spawn(program, args, {
        env: appEnv(home, { QTWEBENGINE_REMOTE_DEBUGGING: String(port), ...env }),
        stdio: ["ignore", "pipe", log.fd],
      });
    } finally {
      closeSync(log.fd);
    }
    running.add(child);
    child.on("exit", () => running.delete(child));
    const app = new App(child, home, port, log.file);
    note(app);
    try {
      await app.attach();
    } catch (e) {
      // Not left running: its pipes would hold the test file open.
      child.kill("SIGKILL");
      throw e;
    }
    return app;
  }

  // `logFile` receives the program's standard error (and that of a program
  // it starts anew, which inherits it).
  constructor(child, home, port, logFile = null) {
    this.child = child;
    this.home = home;
    this.port = port;
    this.logFile = logFile;
    this.logRead = "";
    this.exit = new Promise((resolveExit) => child.on("exit", (code, signal) => resolveExit({ code, signal })));
    child.stdout.on("data", () => {});
  }

  // All the program has written to its standard error so far.
  get stderr() {
    if (this.logFile) {
      try {
        this.logRead = readFileSync(this.logFile, "utf8");
      } catch {
        // removed with the file's other logs: what was read last stands
      }
    }
    return this.logRead;
  }

  // The page of a process this test did not start itself (one the app
  // started anew), on the same debugging port. The caller ends that process.
  static async attachTo(port, home, pid) {
    const stub = { pid, on() {}, stderr: { on() {} }, stdout: { on() {} }, exitCode: 0, signalCode: null };
    const app = new App(stub, home, port);
    note(app);
    await app.attach();
    return app;
  }

  async attach() {
    // A start on a busy machine (a cold start of a freshly installed copy
    // above all) can take far longer than on a quiet one.
    const page = await waitFor("the page target", async () => {
      const response = await fetch(`http://127.0.0.1:${this.port}/json/list`);
      const targets = await response.json();
      return targets.find((t) => t.type === "page" && t.url.startsWith("talvio://localhost/"));
    }, 90000);
    this.cdp = await Cdp.connect(page.webSocketDebuggerUrl);
    await waitFor("the bridge", () => this.cdp.evaluate("typeof window.__talvio === 'object'"), 90000);
    // The page's own start-up calls come first; ours use the same bridge.
    await this.cdp.evaluate(`(() => {
      window.__e2eEvents = [];
      window.__e2eListen = (name) => window.__talvio.listen(name, (payload) =>
        window.__e2eEvents.push({ name, payload })).then(() => true);
      return true;
    })()`);
  }

  // { ok: true, value } or { ok: false, error } exactly as the page sees it.
  invoke(command, args = {}) {
    return this.cdp.evaluate(
      `window.__talvio.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})` +
        `.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }))`,
    );
  }

  // Granted framework operations, by path such as "autostart.enable".
  operate(path, ...args) {
    return this.cdp.evaluate(
      `window.__talvio.${path}(...${JSON.stringify(args)})` +
        `.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }))`,
    );
  }

  listen(name) {
    return this.cdp.evaluate(`window.__e2eListen(${JSON.stringify(name)})`);
  }

  events(name) {
    return this.cdp.evaluate(`window.__e2eEvents.filter((e) => e.name === ${JSON.stringify(name)})`);
  }

  clearEvents() {
    return this.cdp.evaluate("(window.__e2eEvents.length = 0, true)");
  }

  // Whether the window of this process is mapped on the display.
  async windowVisible() {
    try {
      const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--pid", String(this.child.pid)]);
      return stdout.trim().length > 0;
    } catch {
      return false; // xdotool exits 1 when nothing matches
    }
  }

  async screenshot() {
    const { data } = await this.cdp.send("Page.captureScreenshot", { format: "png" });
    return Buffer.from(data, "base64");
  }

  async stop() {
    this.cdp?.close();
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGTERM");
    const ended = await Promise.race([this.exit, sleep(10000).then(() => null)]);
    if (!ended) this.child.kill("SIGKILL");
    await this.exit;
  }
}

// Ends a process this test did not start itself (one the app started anew)
// and waits until it is gone, so that its folders can be removed: SIGTERM,
// then SIGKILL if it has not ended within 10 s. A process that has ended but
// is not collected yet counts as gone.
export async function endProcess(pid) {
  const gone = () => {
    try {
      return readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^.*\) /s, "").startsWith("Z");
    } catch {
      return true;
    }
  };
  for (const [signal, limitMs] of [["SIGTERM", 10000], ["SIGKILL", 10000]]) {
    try { process.kill(pid, signal); } catch {}
    try {
      await waitFor(`process ${pid} to end`, gone, limitMs);
      return;
    } catch {}
  }
}

export async function xdotool(...args) {
  return run("xdotool", args);
}

// Saves a screenshot of the app's page as test-output/<name>.
export async function saveScreenshot(app, name) {
  const png = await app.screenshot();
  assert.equal(png.subarray(1, 4).toString(), "PNG");
  mkdirSync(outputDir, { recursive: true });
  writeFileSync(join(outputDir, name), png);
}

// A test home whose programs are stopped when the test ends, before the
// mounts the test adds to `mounts` go and the home is removed. `env(home)`
// gives what each program's environment adds.
export function homeForTest(t, { env = () => ({}) } = {}) {
  const home = makeHome();
  const programs = [];
  const mounts = [];
  t.after(async () => {
    for (const p of programs.reverse()) await p.stop();
    for (const m of mounts) await m.unmount();
    home.remove();
  });
  const start = async () => {
    const app = await App.start({ home, env: env(home) });
    programs.push(app);
    return app;
  };
  return { home, start, mounts };
}

// The program's exit, or a failed assertion naming its log once `limitMs`
// have passed without one.
export async function endedWithin(app, limitMs) {
  let timer;
  const ended = await Promise.race([app.exit, new Promise((r) => (timer = setTimeout(() => r(null), limitMs)))]);
  clearTimeout(timer);
  assert.ok(ended, `the program did not end within ${limitMs} ms; log:\n${app.stderr}`);
  return ended;
}
