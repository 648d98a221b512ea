// The settings panes in a real Chromium: the pane bar's labels fit at the
// window's width in every language, the shortcut button records real key
// presses, and unavailable buttons draw border and text at half strength.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { APP_INFO, browserSession } from "./harness.mjs";

const session = browserSession();

async function openSettings(options) {
  const opened = await session.open(options);
  await opened.page.waitForSelector("header");
  await opened.page.keyboard.press("Control+Comma");
  await opened.page.waitForSelector("[data-pane]");
  return opened;
}

describe("pane bar", () => {
  for (const language of ["en", "de", "es"]) {
    it(`every pane label shows whole at 420 px (${language})`, async () => {
      const { page, problems, close } = await openSettings({ settings: { uiLanguage: language } });
      const labels = await page.evaluate(() =>
        [...document.querySelectorAll("[data-section=settings] nav .grid > button > span")].map((s) => ({
          text: s.textContent,
          cut: s.scrollWidth > s.clientWidth || s.getBoundingClientRect().right > window.innerWidth,
        })),
      );
      assert.equal(labels.length, 6);
      assert.deepEqual(labels.filter((l) => l.cut), []);
      assert.deepEqual(problems, []);
      await close();
    });
  }
});

describe("shortcut button", () => {
  it("records Ctrl+Shift+K pressed for real; Escape cancels; Tab ends recording and moves on", async () => {
    const { page, problems, close } = await openSettings({
      answers: { shortcut_set: { ...APP_INFO, shortcutLabel: "Ctrl+Shift+K" } },
    });
    const sent = () =>
      page.evaluate(() => window.__fake.calls.filter((c) => c.command === "shortcut_set").map((c) => c.args.accelerator));
    const button = page.getByRole("button", { name: "Change shortcut, now Ctrl+D" });
    await button.click();
    await page.getByRole("button", { name: "Press the new key combination. Escape cancels." }).waitFor();
    await page.keyboard.press("Escape");
    await button.waitFor();
    assert.deepEqual(await sent(), []);

    await button.click();
    await page.keyboard.press("Tab");
    await button.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), null);
    assert.notEqual(await page.evaluate(() => document.activeElement?.textContent), "Ctrl+D");

    await button.click();
    await page.keyboard.down("Control");
    await page.keyboard.down("Shift");
    await page.keyboard.press("KeyK");
    await page.keyboard.up("Shift");
    await page.keyboard.up("Control");
    await page.getByText("New shortcut saved.").waitFor({ state: "attached" });
    assert.deepEqual(await sent(), ["Control+Shift+KeyK"]);
    assert.deepEqual(problems, []);
    await close();
  });
});

describe("unavailable buttons of the panes", () => {
  // Border and text at half strength in the dark theme's colours; the element itself stays opaque.
  const HALF = { border: "rgba(118, 123, 131, 0.5)", color: "rgba(247, 248, 249, 0.5)", opacity: "1" };
  const look = (locator) =>
    locator.evaluate((el) => {
      const s = getComputedStyle(el);
      return { disabled: el.getAttribute("aria-disabled"), border: s.borderTopColor, color: s.color, opacity: s.opacity };
    });
  const cases = [
    {
      name: "Check and Remove of a key not saved",
      answers: { keys_status: [] },
      find: async (page) => {
        await page.locator("[data-section=settings] nav button", { hasText: "Keys" }).click();
        const check = page.getByRole("button", { name: "Check" }).first();
        await check.waitFor();
        return [check, page.getByRole("button", { name: "Remove" }).first()];
      },
    },
    {
      name: "the shortcut button while the new shortcut is saved",
      answers: { shortcut_set: { pending: true } },
      find: async (page) => {
        const button = page.getByRole("button", { name: "Change shortcut, now Ctrl+D" });
        await button.click();
        await page.keyboard.press("Control+Shift+KeyK");
        await page.waitForFunction(() => document.activeElement?.getAttribute("aria-disabled") === "true");
        return [button];
      },
    },
  ];
  for (const c of cases) {
    it(`${c.name}: border and text at half strength, not the whole button faded`, async () => {
      const { page, close } = await openSettings({ settings: { theme: "dark" }, answers: c.answers });
      for (const button of await c.find(page)) {
        assert.deepEqual(await look(button), { disabled: "true", ...HALF });
      }
      await close();
    });
  }
});
