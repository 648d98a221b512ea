// The built page in a real Chromium, against a fake shell bridge.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import { browserSession, launch, openPage } from "./harness.mjs";

const SHOTS = resolve(import.meta.dirname, "../../../test-output/ui");
const session = browserSession();
before(() => mkdirSync(SHOTS, { recursive: true }));

const rootAttr = (page, name) => page.evaluate((n) => document.documentElement.getAttribute(n), name);
const cssVar = (page, selector, name) =>
  page.evaluate(
    ([s, n]) => getComputedStyle(s === ":root" ? document.documentElement : document.querySelector(s)).getPropertyValue(n).trim(),
    [selector, name],
  );

describe("start of the page", () => {
  it("loads settings and app info, applies language and theme, mounts the dictation provider, logs nothing", async () => {
    const { page, problems, close } = await session.open({ settings: { uiLanguage: "de" } });
    await page.waitForSelector("[data-section]");
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.command === "ui_language_applied"));
    const calls = await page.evaluate(() => window.__fake.calls);
    assert.deepEqual(
      calls.map((c) => c.command).sort(),
      ["app_info", "audio_devices", "draft_take", "settings_get", "ui_language_applied", "unsent_list"],
    );
    assert.deepEqual(calls.find((c) => c.command === "ui_language_applied").args, { language: "de" });
    assert.equal(await rootAttr(page, "lang"), "de");
    assert.equal(await rootAttr(page, "data-theme"), "light");
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(250, 251, 255)");
    await page.screenshot({ path: resolve(SHOTS, "start-light.png") });
    assert.deepEqual(problems, []);
    await close();
  });

  it("a failed start shows the start-up error in the system's language", async () => {
    const { page, problems, close } = await session.open({
      failures: { settings_get: { kind: "app", message: "the settings store is unavailable" } },
      context: { locale: "de-DE" },
    });
    const alert = page.getByRole("alert");
    await alert.waitFor();
    assert.equal(await alert.textContent(), "Talvio konnte nicht starten: the settings store is unavailable");
    assert.equal(await page.evaluate(() => window.__fake.calls.some((c) => c.command === "ui_language_applied")), false);
    const color = await alert.evaluate((e) => getComputedStyle(e).color);
    assert.equal(color, "rgb(185, 28, 28)");
    assert.deepEqual(problems, []);
    await close();
  });

  it("a refused tray language writes one console line and nothing else changes", async () => {
    const { page, problems, reported, close } = await session.open({
      settings: { uiLanguage: "es" },
      failures: { ui_language_applied: "menu could not be replaced" },
    });
    await page.waitForSelector("[data-section]");
    await page.waitForFunction(() => document.documentElement.lang === "es");
    await reported();
    assert.deepEqual(problems, ["error: talvio: the tray menu keeps its old language: menu could not be replaced"]);
    await close();
  });
});

describe("theme and colours", () => {
  it("'system' follows the system's colour scheme while the page is open", async () => {
    const { page, problems, close } = await session.open({ context: { colorScheme: "dark" } });
    await page.waitForSelector("[data-section]");
    assert.equal(await rootAttr(page, "data-theme"), "dark");
    assert.equal(await cssVar(page, ":root", "--bg"), "#0a0b0d");
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme), "dark");
    await page.screenshot({ path: resolve(SHOTS, "start-dark.png") });
    await page.emulateMedia({ colorScheme: "light" });
    await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(250, 251, 255)");
    assert.deepEqual(problems, []);
    await close();
  });

  it("a fixed theme ignores the system", async () => {
    const { page, close } = await session.open({ settings: { theme: "light" }, context: { colorScheme: "dark" } });
    await page.waitForSelector("[data-section]");
    assert.equal(await rootAttr(page, "data-theme"), "light");
    await close();
  });

  it("sections set accent and wash; history and settings share the green ones", async () => {
    const { page, close } = await session.open();
    await page.waitForSelector("[data-section]");
    const tokens = await page.evaluate(() => {
      const out = {};
      for (const theme of ["light", "dark"]) {
        document.documentElement.dataset.theme = theme;
        for (const s of ["dictation", "speech", "history", "settings"]) {
          const el = document.createElement("div");
          el.dataset.section = s;
          document.body.append(el);
          const cs = getComputedStyle(el);
          out[`${theme}.${s}`] = [cs.getPropertyValue("--accent").trim(), cs.getPropertyValue("--wash").trim()];
          el.remove();
        }
      }
      return out;
    });
    assert.deepEqual(tokens, {
      "light.dictation": ["#4f46e5", "#eef2ff"],
      "light.speech": ["#c2410c", "#fff7ed"],
      "light.history": ["#047857", "#ecfdf5"],
      "light.settings": ["#047857", "#ecfdf5"],
      "dark.dictation": ["#818cf8", "#1e1b4b"],
      "dark.speech": ["#fb923c", "#2b1103"],
      "dark.history": ["#34d399", "#022c22"],
      "dark.settings": ["#34d399", "#022c22"],
    });
    await close();
  });
});

// WCAG contrast ratio of two opaque colours given as computed "rgb(r, g, b)".
function contrast(a, b) {
  const luminance = (css) => {
    const [r, g, bl] = css.match(/\d+(\.\d+)?/g).slice(0, 3).map((v) => {
      const c = Number(v) / 255;
      return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

describe("controls in both themes", () => {
  // Headless Chromium hides scroll bars unless told otherwise.
  let withScrollBars;
  before(async () => {
    withScrollBars = await launch({ scrollBars: true });
  });
  after(async () => {
    await withScrollBars?.close();
  });

  it("a switch's knob stands out from its track at 3:1 or more, off and on, light and dark", async () => {
    const { page, close } = await session.open();
    await page.waitForSelector("[data-section]");
    const seen = await page.evaluate(() => {
      const out = [];
      const host = document.createElement("div");
      host.dataset.section = "settings";
      document.body.append(host);
      for (const theme of ["light", "dark"]) {
        document.documentElement.dataset.theme = theme;
        for (const on of [false, true]) {
          host.innerHTML = `<button type="button" role="switch" class="switch" aria-checked="${on}"><span class="switch-knob"></span></button>`;
          const track = host.firstElementChild;
          out.push({
            theme,
            on,
            track: getComputedStyle(track).backgroundColor,
            knob: getComputedStyle(track.firstElementChild).backgroundColor,
          });
        }
      }
      host.remove();
      return out;
    });
    assert.equal(seen.length, 4);
    for (const s of seen) {
      const ratio = contrast(s.knob, s.track);
      assert.ok(ratio >= 3, `${s.theme}, ${s.on ? "on" : "off"}: knob ${s.knob} on ${s.track} is ${ratio.toFixed(2)}:1`);
    }
    await close();
  });

  // What the engine draws is read back from a screenshot: the thumb of a
  // scrolling box must be the control colour of the theme, the track the
  // box's own background, never the engine's light default.
  for (const theme of ["light", "dark"]) {
    it(`scroll bars are drawn in the ${theme} theme's colours`, async () => {
      const { page, close } = await openPage(withScrollBars, session.url(), { settings: { theme } });
      await page.waitForSelector("[data-section]");
      const box = await page.evaluate(() => {
        const el = document.createElement("div");
        el.id = "scroller";
        el.style.cssText = "position:fixed;left:20px;top:60px;width:200px;height:200px;overflow-y:scroll;background:var(--surface)";
        el.innerHTML = '<div style="height:400px"></div>';
        document.body.append(el);
        const r = el.getBoundingClientRect();
        const cs = getComputedStyle(el);
        const probe = document.createElement("div");
        probe.style.color = "var(--control-border)";
        document.body.append(probe);
        const thumb = getComputedStyle(probe).color;
        probe.remove();
        return { x: r.right - 5, top: r.top, bottom: r.bottom, surface: cs.backgroundColor, thumb };
      });
      const png = await page.screenshot({ clip: { x: box.x, y: box.top, width: 1, height: box.bottom - box.top } });
      const column = await page.evaluate(async (data) => {
        const img = new Image();
        img.src = `data:image/png;base64,${data}`;
        await img.decode();
        const canvas = document.createElement("canvas");
        canvas.width = img.width;
        canvas.height = img.height;
        const g = canvas.getContext("2d");
        g.drawImage(img, 0, 0);
        const px = g.getImageData(0, 0, img.width, img.height).data;
        const out = [];
        for (let i = 0; i < px.length; i += 4) out.push(`rgb(${px[i]}, ${px[i + 1]}, ${px[i + 2]})`);
        return out;
      }, png.toString("base64"));
      // The thumb sits at the top (nothing scrolled), the track below it.
      const top = column[Math.floor(column.length / 4)];
      const bottom = column[column.length - 10];
      assert.equal(top, box.thumb, `thumb in the ${theme} theme`);
      assert.equal(bottom, box.surface, `track in the ${theme} theme`);
      await close();
    });
  }
});

describe("page-wide rules", () => {
  it("focus ring in the section accent, or primary outside a section", async () => {
    const { page, close } = await session.open();
    await page.waitForSelector("[data-section]");
    await page.evaluate(() => {
      const inside = document.createElement("button");
      inside.id = "inside";
      document.querySelector("[data-section]").append(inside);
      const outside = document.createElement("button");
      outside.id = "outside";
      document.body.append(outside);
    });
    const ring = async (id) => {
      await page.evaluate(() => document.activeElement?.blur());
      await page.focus(`#${id}`);
      await page.keyboard.press("Shift"); // keyboard focus, so :focus-visible applies
      return page.evaluate((i) => {
        const cs = getComputedStyle(document.getElementById(i));
        return [cs.outlineStyle, cs.outlineWidth, cs.outlineOffset, cs.outlineColor];
      }, id);
    };
    assert.deepEqual(await ring("inside"), ["solid", "2px", "2px", "rgb(79, 70, 229)"]);
    assert.deepEqual(await ring("outside"), ["solid", "2px", "2px", "rgb(94, 92, 230)"]);
    await close();
  });

  it("reduced motion makes transitions immediate; forced colours grey out disabled controls", async () => {
    const { page, close } = await session.open({ context: { reducedMotion: "reduce", forcedColors: "active" } });
    await page.waitForSelector("[data-section]");
    const [duration, color, grey, enabled, selectable] = await page.evaluate(() => {
      const make = (disabled) => {
        const el = document.createElement("button");
        el.style.transition = "color 150ms";
        el.setAttribute("aria-disabled", disabled);
        el.textContent = "x";
        document.body.append(el);
        return getComputedStyle(el);
      };
      const reference = document.createElement("span");
      reference.style.color = "GrayText";
      document.body.append(reference);
      const off = make("true");
      return [off.transitionDuration, off.color, getComputedStyle(reference).color, make("false").color,
        getComputedStyle(document.body).userSelect];
    });
    assert.equal(duration, "1e-05s");
    assert.equal(color, grey);
    assert.notEqual(enabled, grey);
    assert.equal(selectable, "none");
    await close();
  });

  it("a disabled round button dims its icon, except in high-contrast mode", async () => {
    for (const [forcedColors, opacity] of [["none", "0.4"], ["active", "1"]]) {
      const { page, close } = await session.open({ context: { forcedColors } });
      await page.waitForSelector("[data-section]");
      const seen = await page.evaluate(() => {
        const b = document.createElement("button");
        b.className = "round-button";
        b.setAttribute("aria-disabled", "true");
        b.append(document.createElementNS("http://www.w3.org/2000/svg", "svg"));
        document.querySelector("[data-section]").append(b);
        return getComputedStyle(b.firstElementChild).opacity;
      });
      assert.equal(seen, opacity, `forced colours ${forcedColors}`);
      await close();
    }
  });

  it("the window never scrolls as a whole", async () => {
    const { page, close } = await session.open();
    await page.waitForSelector("[data-section]");
    const box = await page.evaluate(() => {
      const cs = getComputedStyle(document.body);
      return [cs.overflow, cs.margin, document.getElementById("root").getBoundingClientRect().height, cs.fontSize, cs.lineHeight];
    });
    assert.deepEqual(box, ["hidden", "0px", 520, "13px", "18.85px"]);
    await close();
  });
});
