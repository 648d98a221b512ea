// Drives the built page inside the real app the way a user does: pointer
// presses and key presses through the DevTools input domain, elements found
// by the texts the page shows (taken from its own catalogues, in the
// language the page chose). Also collects every error the page reports.
import { spawn } from "node:child_process";
import assert from "node:assert/strict";
import { readFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import { buildDir, repoRoot, waitFor } from "./app.js";

export const fakeProviderBinary = join(buildDir, "tools", "fake-provider", "talvio-fake-provider");

// Starts the fake provider on a free port; `port` resolves once it listens
// (and `tlsPort` then too, when `args` name a certificate). `onEvent` gets
// each line it reports as it goes (with `args` holding "--events", "1").
export function startFakeProvider(logFile, { args = [], onEvent } = {}) {
  const child = spawn(fakeProviderBinary, ["--port", "0", "--log", logFile, ...args], { stdio: ["ignore", "pipe", "pipe"] });
  let tls = null;
  const port = new Promise((resolvePort, reject) => {
    let pending = "";
    child.stdout.on("data", (d) => {
      pending += d;
      let end;
      while ((end = pending.indexOf("\n")) >= 0) {
        const line = pending.slice(0, end);
        pending = pending.slice(end + 1);
        if (line.startsWith("event ")) {
          onEvent?.(JSON.parse(line.slice(6)));
          continue;
        }
        const secure = /^tls on 127\.0\.0\.1:(\d+)/.exec(line);
        if (secure) tls = Number(secure[1]);
        const found = /^listening on 127\.0\.0\.1:(\d+)/.exec(line);
        if (found) resolvePort(Number(found[1]));
      }
    });
    child.on("exit", (code) => reject(new Error(`the fake provider ended with ${code}`)));
  });
  const tlsPort = port.then(() => tls);
  return { child, port, tlsPort };
}

// The requests the fake provider logged so far.
export function providerLog(logFile) {
  if (!existsSync(logFile)) return [];
  return readFileSync(logFile, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((line) => JSON.parse(line));
}

// Stores the theme through the back-end and loads the page again, which
// reads its settings at start; waits until the page shows that theme.
export async function useTheme(app, page, theme) {
  const current = await app.invoke("settings_get");
  assert.equal(current.ok, true, JSON.stringify(current));
  const stored = await app.invoke("settings_set", { settings: { ...current.value, theme } });
  assert.equal(stored.ok, true, JSON.stringify(stored));
  await page.reload();
  await waitFor(`the ${theme} theme on the page`, () =>
    page.evaluate(`document.documentElement.getAttribute("data-theme") === ${JSON.stringify(theme)}`),
  );
  assert.equal(await page.backgroundIsDark(), theme === "dark");
}

// What the engine drew in the vertical scroll bar of the first element
// matching `selector`, read back from a screenshot of the window: the
// distinct colours of one pixel column through the bar, with the theme's
// control colour (the thumb's) for comparison. Null while the element does
// not scroll or draws no bar.
export async function scrollBarColours(app, selector) {
  const box = await app.cdp.evaluate(`(() => {
    const el = document.querySelector(${JSON.stringify(selector)});
    if (!el || el.scrollHeight <= el.clientHeight || el.offsetWidth - el.clientWidth < 6) return null;
    const r = el.getBoundingClientRect();
    const probe = document.createElement("div");
    probe.style.color = "var(--control-border)";
    document.body.append(probe);
    const thumb = getComputedStyle(probe).color;
    probe.remove();
    return { x: Math.floor(r.right - el.clientLeft - (el.offsetWidth - el.clientWidth) / 2), top: Math.ceil(r.top), bottom: Math.floor(r.bottom), thumb };
  })()`);
  if (!box) return null;
  const png = (await app.screenshot()).toString("base64");
  const colours = await app.cdp.evaluate(`(async () => {
    const img = new Image();
    img.src = "data:image/png;base64,${png}";
    await img.decode();
    const canvas = document.createElement("canvas");
    canvas.width = img.width;
    canvas.height = img.height;
    const g = canvas.getContext("2d");
    g.drawImage(img, 0, 0);
    const px = g.getImageData(${box.x}, ${box.top}, 1, ${box.bottom - box.top}).data;
    const seen = new Set();
    for (let i = 0; i < px.length; i += 4) seen.add("rgb(" + px[i] + ", " + px[i + 1] + ", " + px[i + 2] + ")");
    return [...seen];
  })()`);
  return { colours, thumb: box.thumb };
}

// Relative luminance (0 black .. 1 white) of a computed "rgb(r, g, b)".
export function luminance(css) {
  const [r, g, b] = css.match(/\d+(\.\d+)?/g).slice(0, 3).map((v) => {
    const c = Number(v) / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

const catalogues = new Map();
function catalogue(language) {
  if (!catalogues.has(language)) {
    const file = join(repoRoot, "ui", "src", "i18n", "locales", `${language}.json`);
    catalogues.set(language, JSON.parse(readFileSync(file, "utf8")));
  }
  return catalogues.get(language);
}

// Key codes the page may care about (the engine wants the Windows codes).
const KEYS = {
  Backspace: 8,
  Delete: 46,
  ArrowLeft: 37,
  ArrowRight: 39,
  End: 35,
  Home: 36,
  Enter: 13,
  Escape: 27,
};

export class PageDriver {
  constructor(app) {
    this.app = app;
    this.cdp = app.cdp;
    this.errors = [];
    this.cdp.handlers.add((message) => this.#note(message));
  }

  #note({ method, params }) {
    if (method === "Runtime.consoleAPICalled" && (params.type === "error" || params.type === "assert")) {
      const text = params.args.map((a) => a.value ?? a.description ?? a.type).join(" ");
      this.errors.push(`console.${params.type}: ${text}`);
    } else if (method === "Runtime.exceptionThrown") {
      const d = params.exceptionDetails;
      this.errors.push(`exception: ${d.exception?.description ?? d.text}`);
    } else if (method === "Log.entryAdded" && params.entry.level === "error") {
      this.errors.push(`log (${params.entry.source}): ${params.entry.text} ${params.entry.url ?? ""}`.trim());
    }
  }

  // Turns on the reports; what the page logged before is reported too.
  async watch() {
    await this.cdp.send("Runtime.enable");
    await this.cdp.send("Log.enable");
    await this.cdp.send("Page.enable");
  }

  // Loads the page anew (it reads the settings again at start) and waits
  // until its layout is up. The page keeps its fields' texts as the draft and
  // a new page takes them back; the tests reload only to apply settings, so
  // the draft is dropped first and the fields start empty.
  // A reload that starts with empty fields: the page writes its texts as it
  // unloads, so they are emptied the way a user would before it goes.
  async reload() {
    await this.cdp.evaluate(`(() => {
      const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
      for (const field of document.querySelectorAll("textarea")) {
        set.call(field, "");
        field.dispatchEvent(new Event("input", { bubbles: true }));
      }
      return true;
    })()`);
    const dropped = await this.app.invoke("draft_save", { draft: { dictation: "", speech: "" } });
    assert.equal(dropped.ok, true, JSON.stringify(dropped));
    await this.cdp.evaluate("(window.__e2eBeforeReload = true)");
    await this.cdp.send("Page.reload", { ignoreCache: true });
    await waitFor("the page to load again", () =>
      this.cdp.evaluate("window.__e2eBeforeReload === undefined && document.readyState === 'complete'"),
    );
    await this.ready();
  }

  // The layout is shown once settings and app info arrived. A test that
  // reloads the page marks the document first (__e2eBeforeReload): until the
  // next one has replaced it, the layout seen is the old page's.
  async ready() {
    await waitFor("the page's layout", () =>
      this.cdp.evaluate("window.__e2eBeforeReload === undefined && document.querySelector('[data-section]') !== null"),
    );
    this.language = await this.cdp.evaluate("document.documentElement.lang");
  }

  // Waits until the screen of `section` is in place and shown whole: not
  // fading out, and its own fade in over. The title bar names a new section
  // at once, while the screen before is still leaving; a control looked for
  // or a picture taken meanwhile may be that screen's.
  async sectionShown(section) {
    const selector = JSON.stringify(`main [data-screen="${section}"]:not([data-leaving])`);
    await waitFor(`the ${section} screen shown`, () =>
      this.cdp.evaluate(`(() => {
        const screen = document.querySelector(${selector});
        return screen !== null && getComputedStyle(screen).opacity === "1";
      })()`),
    );
  }

  // Opens a section from the title bar and waits for its screen.
  async openSection(section) {
    await this.clickIn("nav.label", `nav.${section}`);
    await this.sectionShown(section);
  }

  // The page's own text for `key` ("dictation.record") in its language.
  t(key) {
    let value = catalogue(this.language ?? "en");
    for (const part of key.split(".")) value = value?.[part];
    if (typeof value !== "string") throw new Error(`no text ${key} in ${this.language}`);
    return value;
  }

  evaluate(expression) {
    return this.cdp.evaluate(expression);
  }

  // The centre of the first element matching `selector` (with the optional
  // page-side `filter` source "(el) => boolean"), or null when none is shown.
  // The element must be where it was a frame earlier and the topmost one at
  // its centre: a click computed while a control moves or lies under a
  // fading section would land elsewhere.
  async centre(selector, filter = "() => true") {
    return this.cdp.evaluate(`(async () => {
      const keep = ${filter};
      for (const el of document.querySelectorAll(${JSON.stringify(selector)})) {
        if (!keep(el)) continue;
        const r = el.getBoundingClientRect();
        if (r.width === 0 || r.height === 0) continue;
        // A hidden page draws no frames: then a short pause stands in.
        await new Promise((done) => {
          requestAnimationFrame(() => done());
          setTimeout(done, 100);
        });
        const again = el.getBoundingClientRect();
        if (again.left !== r.left || again.top !== r.top || again.width !== r.width || again.height !== r.height) return null;
        const at = { x: r.left + r.width / 2, y: r.top + r.height / 2 };
        const hit = document.elementFromPoint(at.x, at.y);
        if (!hit || !(hit === el || el.contains(hit))) return null;
        return at;
      }
      return null;
    })()`);
  }

  // A real left click at the centre of the element, once it is shown.
  async click(what, selector, filter) {
    const at = await waitFor(what, () => this.centre(selector, filter));
    const base = { x: at.x, y: at.y, button: "left", clickCount: 1 };
    await this.cdp.send("Input.dispatchMouseEvent", { type: "mouseMoved", x: at.x, y: at.y });
    await this.cdp.send("Input.dispatchMouseEvent", { type: "mousePressed", ...base });
    await this.cdp.send("Input.dispatchMouseEvent", { type: "mouseReleased", ...base });
  }

  clickLabelled(label) {
    return this.click(`a control labelled "${label}"`, `[aria-label=${JSON.stringify(label)}]`);
  }

  // The control labelled with the text `key` inside the region labelled
  // with the text `regionKey` (the section pill and the pane bar share names).
  clickIn(regionKey, key) {
    const region = `[aria-label=${JSON.stringify(this.t(regionKey))}]`;
    return this.click(`"${this.t(key)}" in "${this.t(regionKey)}"`, `${region} [aria-label=${JSON.stringify(this.t(key))}]`);
  }

  // Types text into whatever has the focus, as one text input.
  typeText(text) {
    return this.cdp.send("Input.insertText", { text });
  }

  async press(key, times = 1) {
    const code = KEYS[key];
    if (code === undefined) throw new Error(`no key code for ${key}`);
    for (let i = 0; i < times; i++) {
      const base = { key, code: key, windowsVirtualKeyCode: code, nativeVirtualKeyCode: code };
      await this.cdp.send("Input.dispatchKeyEvent", { type: "rawKeyDown", ...base });
      await this.cdp.send("Input.dispatchKeyEvent", { type: "keyUp", ...base });
    }
  }

  // Whether the page shows the dark colours (the root's background is dark).
  async backgroundIsDark() {
    return this.cdp.evaluate(`(() => {
      const [r, g, b] = getComputedStyle(document.body).backgroundColor.match(/\\d+(\\.\\d+)?/g).map(Number);
      return 0.2126 * r + 0.7152 * g + 0.0722 * b < 128;
    })()`);
  }
}
