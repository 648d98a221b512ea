// The main layout in a real Chromium: the width step, the drag region and the
// page's one keyboard shortcut.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { browserSession, sectionInPlace } from "./harness.mjs";

const session = browserSession();

// For each section button and pane button: is its icon shown, is its label shown?
async function visibility(page) {
  return page.evaluate(() => {
    const shown = (el) => !!el && getComputedStyle(el).display !== "none";
    const read = (buttons) =>
      [...buttons].map((b) => [shown(b.querySelector("svg")), shown(b.querySelector("span"))]);
    return {
      sections: read(document.querySelectorAll('nav[aria-label="Sections"] ul button')),
      panes: read(document.querySelectorAll('nav[aria-label="Settings panes"] button')),
    };
  });
}

describe("width step", () => {
  for (const [width, sections, panes] of [
    [419, [true, false], [true, false]],
    [420, [false, true], [true, true]],
  ]) {
    it(`at ${width} px section buttons show ${sections[0] ? "icons" : "labels"}, pane buttons ${panes[1] ? "icon and label" : "icons"}`, async () => {
      const { page, problems, close } = await session.open({ context: { viewport: { width, height: 520 } } });
      await page.waitForSelector("header");
      await page.keyboard.press("Control+Comma");
      await page.waitForSelector("[data-pane]");
      const v = await visibility(page);
      assert.deepEqual(v.sections, [sections, sections, sections]);
      assert.deepEqual(v.panes, Array(6).fill(panes));
      // Every padding and gap of the pane bar on the 4 px grid, the space
      // between icon and label included.
      const spacing = await page.evaluate(() => {
        const nav = document.querySelector('nav[aria-label="Settings panes"]');
        const out = { nav: getComputedStyle(nav.firstElementChild).columnGap };
        for (const b of nav.querySelectorAll("button")) {
          const cs = getComputedStyle(b);
          const label = b.querySelector("span");
          out[b.title] = [cs.paddingTop, cs.paddingRight, cs.paddingBottom, cs.paddingLeft, cs.rowGap];
          if (getComputedStyle(label).display !== "none") {
            out[b.title].push(`${label.getBoundingClientRect().top - b.querySelector("svg").getBoundingClientRect().bottom}px`);
          }
        }
        return out;
      });
      const offGrid = Object.entries(spacing).filter(([, v]) => [v].flat().some((px) => parseFloat(px) % 4 !== 0));
      assert.deepEqual(offGrid, [], "spacing of the pane bar off the 4 px grid");
      assert.deepEqual(problems, []);
      await close();
    });
  }
});

describe("title bar", () => {
  it("a press on the bar or the logo drags the window, a double press toggles maximized, a section button does not drag", async () => {
    const { page, close } = await session.open();
    await page.waitForSelector("header");
    const platformCalls = () =>
      page.evaluate(() => window.__fake.calls.filter((c) => c.command.startsWith("window.")).map((c) => c.command));
    const logo = await page.locator("header img").boundingBox();
    await page.mouse.click(logo.x + 9, logo.y + 9);
    const nav = await page.locator('nav[aria-label="Sections"]').boundingBox();
    const pill = await page.locator('nav[aria-label="Sections"] ul').boundingBox();
    await page.mouse.click(nav.x + (pill.x - nav.x) / 2, nav.y + nav.height / 2); // empty part of the nav
    await page.getByRole("button", { name: "History" }).click();
    assert.deepEqual(await platformCalls(), ["window.startDragging", "window.startDragging"]);
    await page.mouse.dblclick(logo.x + 9, logo.y + 9);
    assert.deepEqual((await platformCalls()).slice(2), ["window.startDragging", "window.toggleMaximize"]);
    await page.getByRole("button", { name: "Minimize" }).click();
    assert.equal((await platformCalls()).at(-1), "window.minimize");
    await close();
  });

  it("Ctrl+comma typed in a text field opens Settings and inserts nothing", async () => {
    const { page, close } = await session.open();
    await page.waitForSelector("header");
    await page.evaluate(() => {
      const t = document.createElement("textarea");
      t.id = "t";
      document.body.append(t);
    });
    await page.focus("#t");
    await page.keyboard.press("Control+Comma");
    await sectionInPlace(page, "settings");
    assert.equal(await page.inputValue("#t"), "");
    await close();
  });
});

describe("sections in chunks of their own", () => {
  // A section opened while its chunk is still on its way used to mount
  // loading; left again within its fade, it could stay on screen for good
  // with the title bar naming another section (seen on a busy machine).
  it("a section whose chunk is on its way comes once it has arrived, unless another was chosen meanwhile", async () => {
    const screen = (page) =>
      page.evaluate(() => ({
        section: document.querySelector("[data-section]").dataset.section,
        settings: !!document.querySelector('nav[aria-label="Settings panes"]'),
        dictation: !!document.querySelector(".record-button"),
      }));
    for (const [name, open, leave] of [
      ["opened, then left", "Settings", "Dictation"],
      ["opened", "Settings", null],
    ]) {
      const { page, release, close } = await session.open({ hold: "**/SettingsScreen-*.js" });
      await page.locator(".record-button").waitFor();
      await page.getByRole("button", { name: open }).click();
      if (leave) await page.getByRole("button", { name: leave }).click();
      assert.deepEqual(await screen(page), { section: "dictation", settings: false, dictation: true }, name);
      release();
      if (leave) {
        // The chunk has arrived once Settings opens at once from here.
        await page.waitForFunction(() => performance.getEntriesByType("resource").some((e) => /SettingsScreen-/.test(e.name)));
        await page.getByRole("button", { name: "Settings" }).click();
      }
      await page.waitForSelector('nav[aria-label="Settings panes"]');
      assert.deepEqual(await screen(page), { section: "settings", settings: true, dictation: false }, name);
      await close();
    }
  });

  const sectionButton = (page, name) => page.locator('nav[aria-label="Sections"]').getByRole("button", { name });

  // The fade's animation features come in a chunk of their own too. A
  // section whose chunk arrived in the same render as they did used to
  // leave the dictation screen on for good, and every later change waited
  // behind it (about one try in three here; a few tries show it).
  it("a section whose chunk arrives with the fade's features comes, and so does the next", async () => {
    for (let attempt = 1; attempt <= 3; attempt++) {
      const { page, release, close } = await session.open({ hold: "**/assets/{motionFeatures,ReadAloudScreen}-*.js" });
      await sectionButton(page, "Read aloud").click();
      release();
      await page.locator(".read-button").waitFor();
      assert.equal(await page.locator(".record-button").count(), 0, `attempt ${attempt}`);
      await sectionButton(page, "Dictation").click();
      await page.locator(".read-button").waitFor({ state: "detached" });
      await page.locator(".record-button").waitFor();
      await close();
    }
  });

  // A screen used to come in transparent then, with nothing to bring it in.
  it("without the fade's features (their chunk does not load) the sections still change, each screen shown whole, and nothing is reported", async () => {
    const { page, problems, close } = await session.open({ block: ["**/assets/motionFeatures-*.js"] });
    const opacity = (screen) => screen.evaluate((el) => getComputedStyle(el).opacity);
    await sectionButton(page, "Read aloud").click();
    const speech = await sectionInPlace(page, "speech");
    await speech.locator(".read-button").waitFor();
    assert.equal(await opacity(speech), "1");
    await sectionButton(page, "Dictation").click();
    await page.locator(".read-button").waitFor({ state: "detached" });
    const dictation = await sectionInPlace(page, "dictation");
    await dictation.locator(".record-button").waitFor();
    assert.equal(await opacity(dictation), "1");
    assert.deepEqual(problems.filter((p) => !p.includes("Failed to load resource")), []);
    await close();
  });
});
