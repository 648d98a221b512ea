// Serves the built page on 127.0.0.1 and opens it in Debian's Chromium with a
// fake shell bridge injected before the page's script runs.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize, resolve } from "node:path";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

export const DIST = resolve(import.meta.dirname, "../../dist");
const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css" };

export async function serveDist() {
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
    const file = path === "/" || !path.startsWith("/assets/") ? "index.html" : path.slice(1);
    try {
      const body = await readFile(join(DIST, file));
      res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((ok) => server.close(ok)) };
}

/** `scrollBars`: draw scroll bars as a window would (headless hides them). */
export async function launch({ scrollBars = false } = {}) {
  return chromium.launch({
    executablePath: process.env.TALVIO_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    ignoreDefaultArgs: scrollBars ? ["--hide-scrollbars"] : [],
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Runs in the page (serialised by Playwright): must not use anything from
// this module's scope.
function installFakeBridge(config) {
  const calls = [];
  const listeners = new Map();
  const dragHandlers = new Set();
  const answers = config.answers;
  const failures = config.failures ?? {};
  window.__fake = {
    calls,
    emit(event, payload) {
      for (const h of listeners.get(event) ?? []) h(payload);
    },
    listenerCount: (event) => (listeners.get(event) ?? new Set()).size,
    dragListenerCount: () => dragHandlers.size,
    drag(e) {
      for (const h of dragHandlers) h(e);
    },
  };
  window.__talvio = {
    invoke(command, args) {
      calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
      if (command in failures) return Promise.reject(failures[command]);
      if (command === "settings_set") return Promise.resolve(args.settings);
      if (command in answers) {
        const a = answers[command];
        // { sequence: [...] } answers one entry per call, the last one from then on
        const v = a && Array.isArray(a.sequence) ? (a.sequence.length > 1 ? a.sequence.shift() : a.sequence[0]) : a;
        // { pending: true } never answers (a long-running command still at work)
        if (v && v.pending === true) return new Promise(() => {});
        return Promise.resolve(v);
      }
      return Promise.reject(`unknown command ${command}`);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(() => listeners.get(event).delete(handler));
    },
    onFileDrag(handler) {
      dragHandlers.add(handler);
      return () => dragHandlers.delete(handler);
    },
    window: {
      minimize: async () => void calls.push({ command: "window.minimize" }),
      startDragging: async () => void calls.push({ command: "window.startDragging" }),
      toggleMaximize: async () => void calls.push({ command: "window.toggleMaximize" }),
    },
    clipboard: {
      writeText: async () => {
        if ("clipboard.writeText" in failures) throw failures["clipboard.writeText"];
      },
    },
    autostart: { isEnabled: async () => false, enable: async () => {}, disable: async () => {} },
    process: { relaunch: async () => {} },
  };
}

export const SETTINGS = {
  uiLanguage: null,
  theme: "system",
  historyEnabled: true,
  historyLimit: 25,
  lastUpdateCheck: null,
  dictation: {
    provider: "mistral",
    models: {},
    language: "auto",
    inputDevice: null,
    inputDeviceName: null,
    vocabulary: [],
    speakers: false,
    shortcut: null,
    copyAfter: "off",
  },
  ai: { provider: "mistral", models: {}, responseLanguage: "auto", autoSummary: true },
  speech: { provider: "mistral", voices: {}, speed: 1.0 },
  liveTranscript: false,
  dataProcessingConsent: null,
};

export const APP_INFO = {
  version: "1.0.1",
  shortcutLabel: "Ctrl+D",
  shortcutRegistered: true,
  settingsRecoveredFrom: null,
  loginItems: false,
  nativeWindowControls: false,
};

/**
 * Sends a shell event to the page once the page listens for it: the page
 * subscribes in its mount effects, and an event sent before that is lost.
 */
export async function emitToPage(page, event, payload) {
  await page.waitForFunction((e) => window.__fake.listenerCount(e) > 0, event);
  await page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
}

/**
 * The screen of `section` in the main area, once it is in place: shown and
 * not fading out. Right after a change of section the title bar already
 * names the new one while the screen before is still leaving, with controls
 * that may carry the same names (the record button, a text field), so a
 * section's controls are looked for in what this returns.
 */
export async function sectionInPlace(page, section) {
  const screen = page.locator(`main [data-screen="${section}"]:not([data-leaving])`);
  await screen.waitFor();
  return screen;
}

/** Sends a file-drag event once the page listens for file drags. */
export async function dragOnPage(page, e) {
  await page.waitForFunction(() => window.__fake.dragListenerCount() > 0);
  await page.evaluate((d) => window.__fake.drag(d), e);
}

/**
 * Opens the page with the given bridge answers. Returns the page and the
 * console errors and page errors seen so far. `block`: address patterns
 * (Playwright globs) whose requests fail as a network failure would.
 */
// One served page folder and one browser for a whole test file, started
// before its first test and closed after its last; `open` is openPage on them.
export function browserSession() {
  let server;
  let browser;
  before(async () => {
    server = await serveDist();
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  return { open: (options) => openPage(browser, server.url, options), url: () => server.url };
}

// How long any one wait of a test may take before it fails, naming what did
// not come. Every wait ends on its event; the bound is there for a page that
// is broken, not to time a working one. Playwright's own 30 s is too short
// for a busy machine: on one loaded core a reload of the page alone took 20 s.
export const WAIT_LIMIT_MS = 2 * 60 * 1000;

export async function openPage(browser, url, { settings = {}, appInfo = {}, failures = {}, answers = {}, context = {}, block = [], hold = null } = {}) {
  const ctx = await browser.newContext({ viewport: { width: 420, height: 520 }, ...context });
  ctx.setDefaultTimeout(WAIT_LIMIT_MS);
  const page = await ctx.newPage();
  for (const pattern of block) await page.route(pattern, (route) => route.abort("failed"));
  // `hold`: a pattern whose requests wait until `release()`.
  let release = () => {};
  const held = new Promise((r) => (release = r));
  if (hold) await page.route(hold, async (route) => {
    await held;
    await route.continue();
  });
  const problems = [];
  const waiting = [];
  const note = (problem) => {
    problems.push(problem);
    for (const wake of waiting.splice(0)) wake();
  };
  page.on("console", (m) => {
    if (m.type() === "error" || m.type() === "warning") note(`${m.type()}: ${m.text()}`);
  });
  page.on("pageerror", (e) => note(`pageerror: ${e.message}`));
  // Resolves once a problem has been reported: an event to wait for, not a
  // time (a loaded machine may take long to deliver it).
  const reported = () => (problems.length > 0 ? Promise.resolve() : new Promise((wake) => waiting.push(wake)));
  await page.addInitScript(installFakeBridge, {
    answers: {
      settings_get: { ...SETTINGS, ...settings },
      app_info: { ...APP_INFO, ...appInfo },
      ui_language_applied: null,
      unsent_list: [],
      audio_devices: [],
      history_list: [],
      draft_take: null,
      ...answers,
    },
    failures,
  });
  await page.goto(url);
  return { page, problems, reported, release, close: () => ctx.close() };
}
