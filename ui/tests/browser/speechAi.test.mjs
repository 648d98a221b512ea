// Read aloud and the AI actions panel in Chromium: where the focus goes
// around the inline consent prompts and the panel, the drop highlight over
// the whole dictation screen, the half-strength look of unavailable
// bordered buttons, and the AI panel's answer scrolled into its view.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { SETTINGS, browserSession, dragOnPage, sectionInPlace } from "./harness.mjs";

const session = browserSession();

const focusedLabel = (page) =>
  page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent);
// The section button in the title bar (the read button has the same name).
const openReadAloud = (page) => page.locator('nav[aria-label="Sections"]').getByRole("button", { name: "Read aloud" }).click();
const commands = (page, name) =>
  page.evaluate((n) => window.__fake.calls.filter((c) => c.command === n).map((c) => c.args), name);

describe("read aloud", () => {
  it("the screen moves no focus; Allow in the inline prompt hands the focus to the read/stop button and reads", async () => {
    const { page, problems, close } = await session.open({
      answers: {
        speech_read: { sequence: [{ kind: "needsConsent" }, { pending: true }] },
        consent_set: { ...SETTINGS, dataProcessingConsent: true },
      },
    });
    await openReadAloud(page);
    const field = (await sectionInPlace(page, "speech")).getByRole("textbox", { name: "Text to read aloud" });
    await field.waitFor();
    assert.notEqual(await page.evaluate(() => document.activeElement?.tagName), "TEXTAREA");
    await field.fill("Read this, please.");
    await page.locator(".read-button").click();
    await page.getByRole("button", { name: "Allow" }).waitFor();
    assert.match(await page.locator("[aria-live]").first().textContent(), /currently Mistral/);
    await page.getByRole("button", { name: "Allow" }).focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector(".read-button")?.getAttribute("aria-label") === "Stop");
    assert.equal(await page.evaluate(() => document.activeElement === document.querySelector(".read-button")), true);
    assert.deepEqual(await commands(page, "consent_set"), [{ consent: true }]);
    assert.equal((await commands(page, "speech_read")).length, 2);
    assert.equal(await field.getAttribute("readonly"), "");
    // Progress from the back-end shows the part being prepared.
    await page.evaluate(() => window.__fake.emit("speech://progress", { part: 2, parts: 3 }));
    await page.getByText("Reading, part 2 of 3…").waitFor();
    assert.deepEqual(problems, []);
    await close();
  });

  it("the status region stays in the accessibility tree while empty and takes no room until it has a line", async () => {
    const { page, close } = await session.open({ answers: { speech_read: { pending: true } } });
    await openReadAloud(page);
    await (await sectionInPlace(page, "speech")).locator(".read-button").waitFor();
    // The gap between the field and the button row, the region's display,
    // and whether the accessibility tree holds the region.
    const seen = () =>
      page.evaluate(() => {
        const region = document.querySelector('main [data-screen="speech"] [aria-live]');
        const field = document.querySelector('main [data-screen="speech"] textarea').getBoundingClientRect();
        const below = [...region.parentElement.children].at(-1).getBoundingClientRect();
        return {
          display: getComputedStyle(region).display,
          gap: Math.round(below.top - field.bottom),
          text: region.textContent,
        };
      });
    const empty = await seen();
    assert.deepEqual(empty, { display: "flex", gap: 12, text: "" });
    const inTree = async () => {
      const client = await page.context().newCDPSession(page);
      const { root } = await client.send("DOM.getDocument");
      const { nodeId } = await client.send("DOM.querySelector", {
        nodeId: root.nodeId,
        selector: 'main [data-screen="speech"] [aria-live]',
      });
      const { nodes } = await client.send("Accessibility.getPartialAXTree", { nodeId, fetchRelatives: false });
      await client.detach();
      return nodes.length > 0 && !nodes[0].ignored;
    };
    assert.equal(await inTree(), true, "the empty live region is not in the accessibility tree");
    await page.getByRole("textbox", { name: "Text to read aloud" }).fill("Read this, please.");
    await page.locator(".read-button").click();
    await page.locator('main [data-screen="speech"] [aria-live]', { hasText: "Reading…" }).waitFor();
    const reading = await seen();
    assert.ok(reading.gap > 24, `the line takes its room: ${reading.gap} px`);
    await close();
  });

  it("the read button without a text is drawn at half strength and stays focusable", async () => {
    const { page, close } = await session.open();
    await openReadAloud(page);
    const read = page.locator(".read-button");
    await read.waitFor();
    assert.equal(await read.getAttribute("aria-disabled"), "true");
    const look = await read.evaluate((el) => {
      const s = getComputedStyle(el);
      return { bg: s.backgroundColor, opacity: s.opacity };
    });
    assert.deepEqual(look, { bg: "rgba(94, 92, 230, 0.5)", opacity: "1" });
    await read.focus();
    assert.equal(await focusedLabel(page), "Read aloud");
    await close();
  });
});

describe("AI actions panel", () => {
  it("opening focuses its heading, Allow keeps the focus there, Close returns it to the AI button", async () => {
    const { page, problems, close } = await session.open({
      answers: {
        ai_run: { sequence: [{ kind: "needsConsent" }, { kind: "done", text: "A short summary." }] },
        consent_set: { ...SETTINGS, dataProcessingConsent: true },
      },
    });
    await page.getByRole("textbox", { name: "Dictated text" }).fill("Some words to summarise.");
    await page.getByRole("button", { name: "AI actions" }).click();
    const heading = page.getByRole("heading", { name: "AI actions" });
    await heading.waitFor();
    assert.equal(await heading.evaluate((el) => el === document.activeElement), true);
    // the heading takes the focus by script only; Tab goes on to Close
    await page.keyboard.press("Tab");
    assert.equal(await focusedLabel(page), "Close");
    await page.getByRole("button", { name: "Summarize" }).click();
    await page.getByRole("button", { name: "Allow" }).click();
    await page.getByText("A short summary.").waitFor();
    assert.equal(await heading.evaluate((el) => el === document.activeElement), true);
    assert.deepEqual(await commands(page, "ai_run"), [
      { action: { kind: "summarize" }, text: "Some words to summarise." },
      { action: { kind: "summarize" }, text: "Some words to summarise." },
    ]);
    await page.getByRole("button", { name: "Close" }).click();
    assert.equal(await focusedLabel(page), "AI actions");
    assert.deepEqual(problems, []);
    await close();
  });

  it("unavailable bordered buttons draw border and text at half strength, not the whole button faded", async () => {
    const { page, close } = await session.open({ settings: { theme: "dark" } });
    await page.getByRole("button", { name: "AI actions" }).click();
    const summarize = page.getByRole("button", { name: "Summarize" });
    assert.equal(await summarize.getAttribute("aria-disabled"), "true");
    const look = await summarize.evaluate((el) => {
      const s = getComputedStyle(el);
      return { border: s.borderTopColor, color: s.color, opacity: s.opacity };
    });
    assert.deepEqual(look, { border: "rgba(118, 123, 131, 0.5)", color: "rgba(247, 248, 249, 0.5)", opacity: "1" });
    await close();
  });
});

describe("AI actions panel in the default window", () => {
  // Where the outcome sits against the panel's visible box, and what else moved.
  const placement = (page, selector) =>
    page.evaluate((s) => {
      const panel = document.querySelector('section[aria-label="AI actions"]');
      const outcome = panel.querySelector(s);
      const p = panel.getBoundingClientRect();
      const o = outcome.getBoundingClientRect();
      return {
        inside: o.top >= p.top && o.bottom <= p.bottom,
        panelScrolled: panel.scrollTop > 0,
        columnScroll: panel.parentElement.scrollTop,
        focused: document.activeElement?.textContent,
      };
    }, selector);
  const cases = [
    {
      name: "a new answer",
      motion: "no-preference",
      ai_run: { kind: "done", text: "A summary that runs over several lines. ".repeat(4) },
      shows: "Replace",
    },
    { name: "the consent prompt", motion: "reduce", ai_run: { kind: "needsConsent" }, shows: "Allow" },
    { name: "the working line", motion: "no-preference", ai_run: { pending: true }, shows: "The AI is working…" },
    {
      name: "a failure",
      motion: "reduce",
      failure: { kind: "ai", code: "consentDeclined", message: "declined" },
      shows: "You declined sending.",
    },
    {
      // Under an answer taller than the panel the copy error comes last.
      name: "a failed copy",
      motion: "reduce",
      ai_run: { kind: "done", text: "A summary that runs over many lines. ".repeat(16) },
      clipboard: "the clipboard is busy",
      press: "Copy text",
      shows: "the clipboard is busy",
      outcome: "[aria-live] p.text-error",
    },
  ];
  for (const c of cases) {
    it(`${c.name} is scrolled into the panel's view (${c.motion} motion) without moving the focus`, async () => {
      const { page, problems, close } = await session.open({
        answers: c.ai_run ? { ai_run: c.ai_run } : {},
        failures: {
          ...(c.failure ? { ai_run: c.failure } : {}),
          ...(c.clipboard ? { "clipboard.writeText": c.clipboard } : {}),
        },
        context: { reducedMotion: c.motion },
      });
      const outcome = c.outcome ?? "[aria-live]";
      const pressed = c.press ?? "Summarize";
      await page.getByRole("textbox", { name: "Dictated text" }).fill("Some words to summarise.");
      await page.getByRole("button", { name: "AI actions" }).click();
      await page.getByRole("heading", { name: "AI actions" }).waitFor();
      await page.getByRole("button", { name: "Summarize" }).click();
      if (c.press) await page.locator('section[aria-label="AI actions"]').getByRole("button", { name: c.press }).click();
      await page.locator("[aria-live]", { hasText: c.shows }).waitFor();
      await page.waitForFunction((s) => {
        const panel = document.querySelector('section[aria-label="AI actions"]');
        const o = panel.querySelector(s).getBoundingClientRect();
        const p = panel.getBoundingClientRect();
        return o.top >= p.top && o.bottom <= p.bottom;
      }, outcome);
      assert.deepEqual(await placement(page, outcome), {
        inside: true,
        panelScrolled: true,
        columnScroll: 0,
        focused: pressed,
      });
      assert.deepEqual(problems, []);
      await close();
    });
  }
});

describe("dictation screen", () => {
  it("the drop highlight covers the whole screen, 8 px inside, also when the column is scrolled", async () => {
    const { page, close } = await session.open({
      context: { viewport: { width: 420, height: 220 } },
    });
    await page.getByRole("textbox", { name: "Dictated text" }).waitFor();
    const scrolled = await page.evaluate(() => {
      const column = document.querySelector("textarea").parentElement;
      column.scrollTop = column.scrollHeight;
      return column.scrollTop;
    });
    assert.ok(scrolled > 0, "the column does not scroll at this height");
    await dragOnPage(page, { type: "over", paths: ["/tmp/a.wav"] });
    const overlay = page.getByText("Drop to transcribe");
    await overlay.waitFor();
    const [box, screenBox] = await overlay.evaluate((el) => {
      const r = el.getBoundingClientRect();
      const s = el.parentElement.getBoundingClientRect();
      return [
        [r.left, r.top, r.right, r.bottom],
        [s.left, s.top, s.right, s.bottom],
      ];
    });
    assert.deepEqual(box, [screenBox[0] + 8, screenBox[1] + 8, screenBox[2] - 8, screenBox[3] - 8]);
    assert.equal(await page.evaluate(() => document.querySelector("main").getBoundingClientRect().bottom), screenBox[3]);
    await page.evaluate(() => window.__fake.drag({ type: "leave" }));
    await overlay.waitFor({ state: "detached" });
    await close();
  });
});
