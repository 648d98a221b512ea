// The settings panes and the history screen in the real app, driven the way
// a user drives them: a new dictation shortcut recorded from real key
// presses and then pressed for real through the X server, the page switched
// to German, a dictation kept in the history, a declined recording kept as
// unsent and then sent from the history screen, many settings changed in the
// panes, and all of them found again after the app was restarted.
// Screenshots of every pane, light and dark, go to test-output/.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { App, MINUTE, saveScreenshot, waitFor, xdotool } from "./lib/app.js";
import { PageDriver, fakeProviderBinary, luminance, providerLog, scrollBarColours, startFakeProvider } from "./lib/page-driver.js";

const run = promisify(execFile);
const speech = process.env.TALVIO_TEST_SPEECH_WAV;
const FAKE_TEXT = "hello from the fake provider";
const PANES = ["general", "dictation", "ai", "speech", "keys", "privacy"];
const skip =
  (!process.env.DISPLAY && "no display") ||
  (!speech && "no test speech (scripts/env/pulse.sh)") ||
  (!process.env.TALVIO_TEST_KEYRING && "no test keyring (scripts/env/keyring.sh)");

async function saveSettledScreenshot(app, name) {
  // Not in the middle of a colour transition of the pane bar.
  await waitFor("the page to settle", () =>
    app.cdp.evaluate("document.getAnimations().filter((a) => a.playState === 'running').length === 0"),
  );
  await saveScreenshot(app, name);
}

// DevTools modifier bits.
const MOD = { alt: 1, ctrl: 2, meta: 4, shift: 8 };
const KEYS = {
  Control: { code: "ControlLeft", vk: 17 },
  Shift: { code: "ShiftLeft", vk: 16 },
  K: { code: "KeyK", vk: 75 },
  ArrowDown: { code: "ArrowDown", vk: 40 },
  ArrowUp: { code: "ArrowUp", vk: 38 },
};

async function keyEvent(page, type, key, modifiers = 0) {
  const { code, vk } = KEYS[key];
  await page.cdp.send("Input.dispatchKeyEvent", {
    type,
    key,
    code,
    windowsVirtualKeyCode: vk,
    nativeVirtualKeyCode: vk,
    modifiers,
  });
}

// A page-side expression for the element matching `selector` whose text or
// label is `text`.
const byText = (selector, text) =>
  `[...document.querySelectorAll(${JSON.stringify(selector)})].find((el) => (el.getAttribute("aria-label") ?? el.textContent.trim()) === ${JSON.stringify(text)})`;

// A real click on the first shown element matching `selector` and `filter`,
// scrolled into view first (the panes scroll).
async function click(page, what, selector, filter = "() => true") {
  await waitFor(what, () =>
    page.evaluate(`(() => {
      const keep = ${filter};
      const el = [...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => keep(e) && e.getClientRects().length > 0);
      if (!el) return false;
      el.scrollIntoView({ block: "nearest" });
      return true;
    })()`),
  );
  await page.click(what, selector, filter);
}

function clickText(page, selector, text) {
  return click(page, `"${text}"`, selector, `(el) => (el.getAttribute("aria-label") ?? el.textContent.trim()) === ${JSON.stringify(text)}`);
}

const selectByLabel = (label) =>
  `[...document.querySelectorAll("select")].find((s) => s.labels?.[0]?.textContent === ${JSON.stringify(label)})`;

// Picks an option of a drop-down list with the arrow keys, as a user does
// on a focused list.
async function choose(page, label, value) {
  // Marked once: the list's own label may change with the choice (the language).
  await waitFor(`the list "${label}"`, () =>
    page.evaluate(`(() => {
      const s = ${selectByLabel(label)};
      if (s) s.dataset.e2eChoosing = "";
      return s !== undefined;
    })()`),
  );
  const select = `document.querySelector("select[data-e2e-choosing]")`;
  await page.evaluate(`${select}.focus()`);
  try {
    for (let i = 0; i < 40; i++) {
      const state = await page.evaluate(`(() => {
        const s = ${select};
        return { at: s.selectedIndex, want: [...s.options].findIndex((o) => o.value === ${JSON.stringify(value)}) };
      })()`);
      assert.ok(state.want >= 0, `"${label}" offers no ${value}`);
      if (state.at === state.want) return;
      const key = state.want > state.at ? "ArrowDown" : "ArrowUp";
      await keyEvent(page, "rawKeyDown", key);
      await keyEvent(page, "keyUp", key);
      await waitFor(`"${label}" to move`, () => page.evaluate(`${select}.selectedIndex !== ${state.at}`));
    }
    throw new Error(`could not choose ${value} in "${label}"`);
  } finally {
    await page.evaluate(`${select}?.removeAttribute("data-e2e-choosing")`);
  }
}

async function openPane(page, pane) {
  await page.clickIn("nav.label", "nav.settings");
  await page.clickIn("settings.panesLabel", `settings.panes.${pane}`);
  await waitFor(`the ${pane} pane`, () => page.evaluate(`document.querySelector('[data-pane="${pane}"]') !== null`));
}

async function openSection(page, section) {
  await page.openSection(section);
}

async function clickSwitch(page, label) {
  await click(page, `the switch "${label}"`, `[role=switch][aria-label=${JSON.stringify(label)}]`);
}

const switchState = (page, label) =>
  page.evaluate(`document.querySelector('[role=switch][aria-label=${JSON.stringify(label)}]')?.getAttribute("aria-checked")`);

async function storedSettings(app) {
  const answer = await app.invoke("settings_get");
  assert.equal(answer.ok, true, JSON.stringify(answer));
  return answer.value;
}

// Waits until the stored settings satisfy `check`.
async function waitStored(app, what, check) {
  return waitFor(what, async () => check(await storedSettings(app)));
}

const uploads = (logFile) => providerLog(logFile).filter((r) => r.method === "POST" && r.path === "/v1/audio/transcriptions");

// Asks for consent again, records the test speech and declines sending it;
// gives the kept recordings once the declined one is among them.
async function recordAndDecline(app, page) {
  await openPane(page, "privacy");
  await clickText(page, "button", page.t("settings.consentReset"));
  await waitStored(app, "consent asked again", (s) => s.dataProcessingConsent === null);
  await openSection(page, "dictation");
  await page.clickLabelled(page.t("dictation.record"));
  await waitFor("the recording to run", () =>
    page.evaluate(`document.querySelector('[aria-label=${JSON.stringify(page.t("dictation.stop"))}]') !== null`),
  );
  await run("paplay", ["--device=mic_feed", speech]);
  await page.clickLabelled(page.t("dictation.stop"));
  await waitFor("the consent dialog", () => page.evaluate("document.querySelector('dialog')?.open === true"));
  await clickText(page, "dialog button", page.t("consent.decline"));
  return waitFor("the kept recording", async () => {
    const list = await app.invoke("unsent_list");
    return list.ok && list.value.length > 0 && list.value;
  });
}

test("settings, history and unsent recordings through the real app", { skip, timeout: 5 * MINUTE }, async (t) => {
  assert.ok(existsSync(fakeProviderBinary), `${fakeProviderBinary} is not built`);
  const logFile = join(process.env.TALVIO_TEST_HOME ?? "/tmp", `fake-provider-settings-${process.pid}.jsonl`);
  const provider = startFakeProvider(logFile);
  t.after(() => provider.child.kill("SIGTERM"));
  const base = `http://127.0.0.1:${await provider.port}`;
  // Every service points at the fake provider: nothing leaves this machine.
  const urls = {};
  for (const [name, path] of [
    ["openai", "/v1"],
    ["gemini", "/v1beta"],
    ["mistral", "/v1"],
    ["google_speech", "/v1"],
    ["google_tts", "/v1"],
    ["elevenlabs", "/v1"],
    ["anthropic", "/v1"],
  ]) {
    urls[name] = `${base}${path}`;
  }
  const env = { TALVIO_PROVIDER_URLS: JSON.stringify(urls) };

  let app = await App.start({ env });
  const home = app.home;
  t.after(async () => {
    // The test keyring is shared by the whole session: leave it as found.
    const removed = await app.invoke("key_delete", { group: "mistral" }).catch((e) => e);
    await app.stop();
    home.remove();
    assert.equal(removed?.ok, true, `the test key was not removed: ${JSON.stringify(removed)}`);
  });
  const saved = await app.invoke("key_save", { group: "mistral", key: "e2e-settings-mistral-key" });
  assert.equal(saved.ok, true, JSON.stringify(saved));

  let page = new PageDriver(app);
  await page.watch();
  await page.ready();
  assert.equal(page.language, "en");

  await t.test("a new shortcut recorded in the General pane works from anywhere", async () => {
    await openPane(page, "general");
    const info = await app.invoke("app_info");
    const change = page.t("settings.shortcutChange").replace("{{shortcut}}", info.value.shortcutLabel);
    await page.clickLabelled(change);
    await waitFor("the shortcut button to record", () =>
      page.evaluate(`document.activeElement?.getAttribute("aria-label") === ${JSON.stringify(page.t("settings.shortcutPress"))}`),
    );
    await saveSettledScreenshot(app, "settings-shortcut-recording.png");
    await keyEvent(page, "rawKeyDown", "Control", MOD.ctrl);
    await keyEvent(page, "rawKeyDown", "Shift", MOD.ctrl | MOD.shift);
    await keyEvent(page, "rawKeyDown", "K", MOD.ctrl | MOD.shift);
    await keyEvent(page, "keyUp", "K", MOD.ctrl | MOD.shift);
    await keyEvent(page, "keyUp", "Shift", MOD.ctrl);
    await keyEvent(page, "keyUp", "Control", 0);
    await waitFor("the saved announcement", () =>
      page.evaluate(`document.body.textContent.includes(${JSON.stringify(page.t("settings.shortcutSaved"))})`),
    );
    const now = await app.invoke("app_info");
    assert.equal(now.value.shortcutRegistered, true, JSON.stringify(now.value));
    assert.equal((await storedSettings(app)).dictation.shortcut, "Control+Shift+KeyK");
    const hint = page.t("settings.shortcutActive").replace("{{shortcut}}", now.value.shortcutLabel);
    assert.ok(await page.evaluate(`document.body.textContent.includes(${JSON.stringify(hint)})`), hint);
    assert.ok(await page.evaluate(`${byText("button", page.t("settings.shortcutReset"))} !== undefined`));

    // Pressed for real on the X server, with the focus elsewhere in the page.
    await openSection(page, "dictation");
    await page.click("the dictation field", "textarea");
    await xdotool("key", "ctrl+shift+k");
    await waitFor("the recording started by the new shortcut", () =>
      page.evaluate(`document.querySelector('[aria-label=${JSON.stringify(page.t("dictation.stop"))}]') !== null`),
    );
    await run("paplay", ["--device=mic_feed", speech]);
    await xdotool("key", "ctrl+shift+k");
    // Nothing was agreed yet: the page asks before anything is sent.
    await waitFor("the consent dialog", () => page.evaluate("document.querySelector('dialog')?.open === true"));
    await clickText(page, "dialog button", page.t("consent.allow"));
    await waitFor("the transcript in the field", () =>
      page.evaluate(`document.querySelector('textarea').value.includes(${JSON.stringify(FAKE_TEXT)})`),
    );
    assert.equal(uploads(logFile).length, 1);
    assert.deepEqual(page.errors, []);
  });

  await t.test("the page switches to German at once", async () => {
    await openPane(page, "general");
    await choose(page, page.t("settings.language"), "de");
    await waitFor("the German page", () => page.evaluate("document.documentElement.lang === 'de'"));
    page.language = "de";
    await waitFor("German texts", () =>
      page.evaluate(`document.body.textContent.includes(${JSON.stringify(page.t("settings.shortcutLabel"))})`),
    );
    assert.equal((await storedSettings(app)).uiLanguage, "de");
    assert.deepEqual(page.errors, []);
  });

  await t.test("a dictation cleared from the field is found in the history", async () => {
    await openPane(page, "privacy");
    const keep = page.t("settings.historyEnabled");
    assert.equal(await switchState(page, keep), "true");
    await clickSwitch(page, keep);
    await waitStored(app, "history switched off", (s) => s.historyEnabled === false);
    await clickSwitch(page, keep);
    await waitStored(app, "history switched on", (s) => s.historyEnabled === true);

    // The dictation of the first step is still in the field; clearing it keeps it.
    await openSection(page, "dictation");
    await waitFor("the dictation field", () => page.evaluate("document.querySelector('textarea') !== null"));
    assert.ok((await page.evaluate("document.querySelector('textarea').value")).includes(FAKE_TEXT));
    await page.clickLabelled(page.t("dictation.clear"));
    await waitFor("the field to be cleared", () => page.evaluate("document.querySelector('textarea').value === ''"));

    await openSection(page, "history");
    await waitFor("the entry in the history", () =>
      page.evaluate(`[...document.querySelectorAll("li p")].some((p) => p.textContent.includes(${JSON.stringify(FAKE_TEXT)}))`),
    );
    await saveSettledScreenshot(app, "history-entry-light.png");
    assert.deepEqual(page.errors, []);
  });

  await t.test("a declined recording waits under Not sent and is sent from there", async () => {
    const before = uploads(logFile).length;
    const kept = await recordAndDecline(app, page);
    assert.equal(uploads(logFile).length, before, "a declined recording was sent");

    await openSection(page, "history");
    await waitFor("the Not sent card", () =>
      page.evaluate(`document.body.textContent.includes(${JSON.stringify(page.t("history.unsentHint"))})`),
    );
    await saveSettledScreenshot(app, "history-unsent-light.png");
    // The newest kept recording is the last row.
    const sends = `[...document.querySelectorAll("button")].filter((b) => b.textContent === ${JSON.stringify(page.t("history.send"))})`;
    assert.equal(await page.evaluate(`${sends}.length`), kept.length);
    await click(page, "the last Send button", "button", `(el) => el === ${sends}.at(-1)`);
    // The consent was declined: sending asks again, and Allow sends.
    await waitFor("the consent dialog", () => page.evaluate("document.querySelector('dialog')?.open === true"));
    await clickText(page, "dialog button", page.t("consent.allow"));
    await waitFor("the dictation section with the text", () =>
      page.evaluate(
        `document.querySelector('[data-section]')?.dataset.section === "dictation" && document.querySelector('textarea').value.includes(${JSON.stringify(FAKE_TEXT)})`,
      ),
    );
    assert.equal(uploads(logFile).length, before + 1);
    // It leaves the kept list once the draft holding its text is written.
    await waitFor("the sent recording to leave the kept list", async () =>
      (await app.invoke("unsent_list")).value.length === kept.length - 1);
    assert.deepEqual(page.errors, []);
  });

  await t.test("history entries: newest first, Use, Delete, Clear; a kept recording deleted in two steps", async () => {
    // The text sent from Not sent is in the field: clearing it makes a second, newer entry.
    await page.click("the dictation field", "textarea");
    await page.press("End");
    await page.typeText(" again");
    await page.clickLabelled(page.t("dictation.clear"));
    await waitFor("the field to be cleared", () => page.evaluate("document.querySelector('textarea').value === ''"));
    await openSection(page, "history");
    const texts = () => page.evaluate(`[...document.querySelectorAll("li p")].map((p) => p.textContent)`);
    await waitFor("two entries", async () => (await texts()).length === 2);
    assert.deepEqual(await texts(), [`${FAKE_TEXT} again`, FAKE_TEXT]);
    const listed = await app.invoke("history_list");
    assert.deepEqual(listed.value.map((e) => e.text), [`${FAKE_TEXT} again`, FAKE_TEXT]);

    // Use puts exactly the older entry into the field and shows Dictation; the history keeps it.
    const rowButton = (index, key) =>
      `(el) => el.textContent === ${JSON.stringify(page.t(key))} && el.closest("li") === [...document.querySelectorAll("li")].filter((li) => li.querySelector("p"))[${index}]`;
    await click(page, "Use of the older entry", "button", rowButton(1, "history.restore"));
    await waitFor("the dictation section with the entry", () =>
      page.evaluate(
        `document.querySelector('[data-section]')?.dataset.section === "dictation" && document.querySelector('textarea').value === ${JSON.stringify(FAKE_TEXT)}`,
      ),
    );
    await openSection(page, "history");
    await waitFor("two entries again", async () => (await texts()).length === 2);

    // Delete is one step; Clear asks first.
    await click(page, "Delete of the newer entry", "button", rowButton(0, "history.delete"));
    await waitFor("one entry left", async () => JSON.stringify(await texts()) === JSON.stringify([FAKE_TEXT]));
    await clickText(page, "button", page.t("history.clear"));
    await clickText(page, "button", page.t("history.cancel"));
    await clickText(page, "button", page.t("history.clear"));
    await saveSettledScreenshot(app, "history-clear-confirm-light.png");
    await clickText(page, "button", page.t("history.clearConfirm"));
    await waitFor("the empty text", () =>
      page.evaluate(`document.body.textContent.includes(${JSON.stringify(page.t("history.empty"))})`),
    );
    assert.deepEqual((await app.invoke("history_list")).value, []);

    // A declined recording, deleted from Not sent: the first press only asks.
    const kept = await recordAndDecline(app, page);
    await openSection(page, "history");
    const deletes = `[...document.querySelectorAll("button")].filter((b) => b.textContent === ${JSON.stringify(page.t("history.delete"))})`;
    await waitFor("the Not sent row", () => page.evaluate(`${deletes}.length === ${kept.length}`));
    await click(page, "Delete of the kept recording", "button", `(el) => el === ${deletes}[0]`);
    await waitFor("the confirming row", () =>
      page.evaluate(`document.body.textContent.includes(${JSON.stringify(page.t("history.deleteConfirm"))})`),
    );
    assert.equal((await app.invoke("unsent_list")).value.length, kept.length);
    await clickText(page, "button", page.t("history.deleteConfirm"));
    await waitFor("the recording deleted", async () => (await app.invoke("unsent_list")).value.length === kept.length - 1);
    if (kept.length === 1) {
      await waitFor("the Not sent card to go", () =>
        page.evaluate(`!document.body.textContent.includes(${JSON.stringify(page.t("history.unsentHint"))})`),
      );
    }
    // Sending is allowed again for the restart check below.
    await openPane(page, "privacy");
    assert.equal((await storedSettings(app)).dataProcessingConsent, false);
    assert.deepEqual(page.errors, []);
  });

  // Changes made in the panes, with what the stored record must then hold.
  let expected;
  await t.test("the other settings are changed in their panes", async () => {
    await openPane(page, "general");
    await clickSwitch(page, page.t("settings.autostart"));
    await waitFor("start at login on", async () => (await app.operate("autostart.isEnabled")).value === true);

    await openPane(page, "dictation");
    await choose(page, page.t("settings.spokenLanguage"), "de-DE");
    await clickSwitch(page, page.t("settings.speakers"));
    await clickSwitch(page, page.t("settings.live"));
    await choose(page, page.t("settings.copyAfter"), "field");
    await clickText(page, "button", page.t("settings.vocabularyAdd"));
    await click(page, "the term field", "input", `(el) => el.placeholder === ${JSON.stringify(page.t("settings.vocabularyTerm"))}`);
    await page.typeText("  Talvio ");
    await click(page, "the variants field", "input", `(el) => el.placeholder === ${JSON.stringify(page.t("settings.vocabularyVariantsPlaceholder"))}`);
    await page.typeText(",Tal Vio,, Talvyo ,");
    await click(page, "the term field", "input", `(el) => el.placeholder === ${JSON.stringify(page.t("settings.vocabularyTerm"))}`);
    await waitStored(app, "the own term", (s) => s.dictation.vocabulary[0]?.variants.length === 2);
    assert.equal(
      await page.evaluate(`[...document.querySelectorAll("input")].find((el) => el.placeholder === ${JSON.stringify(page.t("settings.vocabularyVariantsPlaceholder"))}).value`),
      "Tal Vio, Talvyo",
    );

    await openPane(page, "ai");
    await choose(page, page.t("settings.responseLanguage"), "es");
    await clickSwitch(page, page.t("settings.autoSummary"));
    await choose(page, page.t("settings.aiProvider"), "anthropic");

    await openPane(page, "speech");
    await choose(page, page.t("settings.speechProvider"), "openai");
    await waitFor("the speed row", () => page.evaluate(`(${selectByLabel(page.t("settings.speed"))}) !== undefined`));
    await choose(page, page.t("settings.speed"), "1.25");

    await openPane(page, "privacy");
    await choose(page, page.t("settings.historyLimit"), "50");

    // The dictation service last: the dictations above needed the fake Mistral.
    await openPane(page, "dictation");
    await choose(page, page.t("settings.provider"), "openai");
    await waitFor("the live row to go", () => page.evaluate(`${byText("[role=switch]", page.t("settings.live"))} === undefined`));

    expected = await waitStored(app, "every change stored", (s) =>
      s.speech.speed === 1.25 && s.historyLimit === 50 && s.dictation.provider === "openai" && s,
    );
    assert.equal(expected.dictation.language, "de-DE");
    assert.equal(expected.dictation.speakers, true);
    assert.equal(expected.liveTranscript, true);
    assert.equal(expected.dictation.copyAfter, "field");
    assert.deepEqual(expected.dictation.vocabulary, [{ term: "Talvio", variants: ["Tal Vio", "Talvyo"], fuzzy: true }]);
    assert.equal(expected.ai.responseLanguage, "es");
    assert.equal(expected.ai.autoSummary, false);
    assert.equal(expected.ai.provider, "anthropic");
    assert.equal(expected.speech.provider, "openai");
    assert.equal(expected.dataProcessingConsent, false);
    assert.deepEqual(page.errors, []);
  });

  await t.test("every pane at 420 px, light and dark", async () => {
    for (const theme of ["light", "dark"]) {
      await openPane(page, "general");
      await click(page, `the ${theme} theme`, "label.segment", `(el) => el.textContent === ${JSON.stringify(page.t(theme === "light" ? "settings.themeLight" : "settings.themeDark"))}`);
      await waitFor(`the ${theme} page`, () => page.evaluate(`document.documentElement.dataset.theme === "${theme}"`));
      for (const pane of PANES) {
        await openPane(page, pane);
        await saveSettledScreenshot(app, `settings-${pane}-${theme}.png`);
        if (pane === "dictation") {
          // The pane scrolls; its bar is drawn in the theme's colours.
          const bar = await scrollBarColours(app, "[data-pane]");
          assert.ok(bar, "the dictation pane shows no scroll bar at 420 x 520");
          assert.ok(bar.colours.includes(bar.thumb), `no thumb in ${bar.thumb} among ${bar.colours.join(" ")}`);
          if (theme === "dark") assert.deepEqual(bar.colours.filter((c) => luminance(c) > 0.4), [], "light pixels in the bar");
          // The own terms stand below the fold.
          await page.evaluate(`(() => {
            const area = document.querySelector("[data-pane]");
            const heading = [...area.querySelectorAll("h2")].find((h) => h.textContent === ${JSON.stringify(page.t("settings.vocabulary"))});
            area.scrollTop = heading.offsetTop - area.offsetTop;
          })()`);
          await saveSettledScreenshot(app, `settings-vocabulary-${theme}.png`);
        }
      }
      await openSection(page, "history");
      await saveSettledScreenshot(app, `history-${theme}.png`);
    }
    expected = await waitStored(app, "the dark theme stored", (s) => s.theme === "dark" && s);
    assert.deepEqual(page.errors, []);
  });

  await t.test("after a restart every changed setting is there again", async () => {
    const infoBefore = (await app.invoke("app_info")).value;
    await app.stop();
    app = await App.start({ home, env });
    page = new PageDriver(app);
    await page.watch();
    await page.ready();
    assert.deepEqual(await storedSettings(app), expected);
    assert.equal(page.language, "de");
    assert.equal(await page.evaluate("document.documentElement.dataset.theme"), "dark");
    const info = (await app.invoke("app_info")).value;
    assert.equal(info.shortcutLabel, infoBefore.shortcutLabel);
    assert.equal(info.shortcutRegistered, true);

    await openPane(page, "general");
    assert.equal(await page.evaluate(`${selectByLabel(page.t("settings.language"))}.value`), "de");
    await waitFor("start at login shown on", async () => (await switchState(page, page.t("settings.autostart"))) === "true");
    const change = page.t("settings.shortcutChange").replace("{{shortcut}}", info.shortcutLabel);
    assert.ok(await page.evaluate(`document.querySelector('[aria-label=${JSON.stringify(change)}]') !== null`));
    await openPane(page, "privacy");
    assert.equal(await page.evaluate(`${selectByLabel(page.t("settings.historyLimit"))}.value`), "50");
    assert.equal(await switchState(page, page.t("settings.historyEnabled")), "true");
    await openPane(page, "dictation");
    assert.equal(await page.evaluate(`${selectByLabel(page.t("settings.provider"))}.value`), "openai");
    assert.equal(await page.evaluate(`${selectByLabel(page.t("settings.copyAfter"))}.value`), "field");
    await openPane(page, "speech");
    assert.equal(await page.evaluate(`${selectByLabel(page.t("settings.speed"))}.value`), "1.25");

    // The shortcut is in force again after the restart.
    await openSection(page, "dictation");
    await xdotool("key", "ctrl+shift+k");
    await waitFor("a recording started by the stored shortcut", () =>
      page.evaluate(`document.querySelector('[aria-label=${JSON.stringify(page.t("dictation.stop"))}]') !== null`),
    );
    await xdotool("key", "ctrl+shift+k");
    await saveSettledScreenshot(app, "settings-after-restart-dark.png");
    assert.deepEqual(page.errors, []);
  });
});
