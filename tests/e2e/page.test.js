// The built page inside the real app: it loads without errors in both
// themes, and a user can save a key, dictate through the test microphone,
// agree to sending and get the provider's text at the caret of the field.
// Screenshots go to test-output/.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { App, MINUTE, saveScreenshot, waitFor, xdotool } from "./lib/app.js";
import { PageDriver, fakeProviderBinary, providerLog, startFakeProvider, useTheme } from "./lib/page-driver.js";

const run = promisify(execFile);
const speech = process.env.TALVIO_TEST_SPEECH_WAV;
const haveDisplay = Boolean(process.env.DISPLAY);
const FAKE_TEXT = "hello from the fake provider";

test("the page loads in the app without errors, in both themes", { skip: !haveDisplay && "no display", timeout: 2 * MINUTE }, async (t) => {
  const app = await App.start();
  t.after(() => app.stop().then(() => app.home.remove()));
  const page = new PageDriver(app);
  await page.watch();
  await page.ready();

  const info = await app.invoke("app_info");
  assert.equal(info.ok, true, JSON.stringify(info));
  assert.equal(typeof info.value.version, "string");
  // The page shows the shortcut it was told about in its placeholder.
  const placeholder = await page.evaluate("document.querySelector('textarea')?.placeholder ?? null");
  assert.equal(placeholder, page.t("dictation.placeholder").replace("{{shortcut}}", info.value.shortcutLabel));

  for (const theme of ["light", "dark"]) {
    // A fresh load, so that errors of the page's start are caught too.
    await useTheme(app, page, theme);
    assert.equal(await page.evaluate("document.querySelector('[data-section]').dataset.section"), "dictation");
    await saveScreenshot(app, `page-start-${theme}.png`);
  }
  assert.deepEqual(page.errors, []);
});

const roadSkip =
  (!haveDisplay && "no display") ||
  (!speech && "no test speech (scripts/env/pulse.sh)") ||
  (!process.env.TALVIO_TEST_KEYRING && "no test keyring (scripts/env/keyring.sh)");

test("a user saves a key, dictates and gets the text at the caret", { skip: roadSkip, timeout: 2 * MINUTE }, async (t) => {
  assert.ok(existsSync(fakeProviderBinary), `${fakeProviderBinary} is not built`);
  const logFile = join(process.env.TALVIO_TEST_HOME ?? "/tmp", `fake-provider-page-${process.pid}.jsonl`);
  const provider = startFakeProvider(logFile);
  t.after(() => provider.child.kill("SIGTERM"));
  const base = `http://127.0.0.1:${await provider.port}`;

  const app = await App.start({ env: { TALVIO_PROVIDER_URLS: JSON.stringify({ mistral: `${base}/v1` }) } });
  t.after(async () => {
    // The test keyring is shared by the whole session: leave it as found
    // (while the page can still ask).
    const removed = await app.invoke("key_delete", { group: "mistral" }).catch((e) => e);
    await app.stop();
    app.home.remove();
    assert.equal(removed?.ok, true, `the test key was not removed: ${JSON.stringify(removed)}`);
  });
  const page = new PageDriver(app);
  await page.watch();
  await page.ready();

  const settings = await app.invoke("settings_get");
  assert.equal(settings.value.dictation.provider, "mistral");
  assert.notEqual(settings.value.dataProcessingConsent, true); // not asked yet

  await t.test("the key saved in the Keys pane is checked against the provider", async () => {
    await useTheme(app, page, "light");
    await page.clickIn("nav.label", "nav.settings");
    await page.clickIn("settings.panesLabel", "settings.panes.keys");
    await waitFor("the Keys pane", () => page.evaluate("document.querySelector('[data-pane=\"keys\"]') !== null"));
    // The Mistral row: the block around the form whose field its label names.
    const mistral = JSON.stringify(page.t("keyGroups.mistral"));
    const isField = `(el) => el.labels?.[0]?.textContent === ${mistral}`;
    const field = `[...document.querySelectorAll("input[type=password]")].find(${isField})`;
    const row = `${field}?.closest("form")?.parentElement`;
    await page.click("the Mistral key field", "input[type=password]", isField);
    await page.typeText("e2e-page-mistral-key");
    await page.click("the Mistral row's Save button", "button[type=submit]", `(el) => el.closest("form") === ${field}.closest("form")`);
    // Before the answer the row says "checking", or what is stored.
    const waiting = ["keys.checking", "keys.missing", "keys.stored"].map((k) => page.t(k));
    const status = await waitFor("the check's answer in the Mistral row", () =>
      page.evaluate(`(() => {
        const text = ${row}?.querySelector("output")?.textContent;
        return text && !${JSON.stringify(waiting)}.includes(text) ? text : null;
      })()`),
    );
    assert.equal(status, page.t("keys.valid"));
    // The field is emptied once the key is kept; the key never comes back.
    await waitFor("the key field to be emptied", () => page.evaluate(`${field}.value === ""`));
    const keys = await app.invoke("keys_status");
    assert.equal(keys.value.find((k) => k.group === "mistral")?.stored, true, JSON.stringify(keys));
    const checks = providerLog(logFile).filter((r) => r.method === "GET" && r.path === "/v1/models");
    assert.ok(checks.length >= 1, "the key was not checked with the provider");
    assert.deepEqual(page.errors, []);
  });

  // Plays the test speech into the microphone while the page records, and
  // takes the screenshot once the page's meter has moved.
  async function speakWhileRecording(shot) {
    const stop = page.t("dictation.stop");
    await waitFor("the recording to run", () =>
      page.evaluate(`document.querySelector('[aria-label=${JSON.stringify(stop)}]') !== null`),
    );
    const playing = run("paplay", ["--device=mic_feed", speech]);
    await waitFor("the level meter to move", () =>
      page.evaluate(`(document.querySelector("meter")?.value ?? 0) > 0`),
    );
    await saveScreenshot(app, shot);
    await playing;
  }

  // What the dictation screen shows, for the messages of failed waits.
  const screenState = () =>
    page.evaluate(`JSON.stringify({
      text: document.querySelector("textarea")?.value,
      record: document.querySelector(".record-button")?.getAttribute("aria-label"),
      message: [...document.querySelectorAll("[aria-live]")].map((e) => e.textContent).filter(Boolean),
    })`);
  const waitForText = async (expected) => {
    try {
      await waitFor("the transcript in the field", async () => (await fieldValue()) === expected);
    } catch (e) {
      throw new Error(`${e.message}; the screen: ${await screenState()}`);
    }
  };
  const fieldValue = () => page.evaluate("document.querySelector('textarea').value");
  const caret = () => page.evaluate("[document.querySelector('textarea').selectionStart, document.querySelector('textarea').selectionEnd]");

  await t.test("record button, consent, text inserted at the caret (light)", async () => {
    await page.openSection("dictation");
    await page.click("the dictation field", "textarea");
    await page.typeText("first last");
    await page.press("ArrowLeft", 5); // the caret between the two words
    assert.deepEqual(await caret(), [5, 5]);

    await page.clickLabelled(page.t("dictation.record"));
    await speakWhileRecording("page-dictation-recording-light.png");
    await page.clickLabelled(page.t("dictation.stop"));

    // Nothing was agreed yet: the page asks before anything is sent.
    await waitFor("the consent dialog", () => page.evaluate("document.querySelector('dialog')?.open === true"));
    assert.equal(providerLog(logFile).filter((r) => r.method === "POST").length, 0);
    // The dialog takes the focus to its first button, the refusal.
    assert.equal(await page.evaluate("document.activeElement.closest('dialog') !== null && document.activeElement.textContent"),
      page.t("consent.decline"));
    await saveScreenshot(app, "page-consent-light.png");
    await page.click("the Allow button", "dialog button", `(el) => el.textContent === ${JSON.stringify(page.t("consent.allow"))}`);

    const expected = `first ${FAKE_TEXT} last`;
    await waitForText(expected);
    const end = `first ${FAKE_TEXT}`.length;
    assert.deepEqual(await caret(), [end, end]);
    assert.equal(await page.evaluate("document.querySelector('dialog').open"), false);
    const uploads = providerLog(logFile).filter((r) => r.method === "POST" && r.path === "/v1/audio/transcriptions");
    assert.equal(uploads.length, 1);
    assert.equal((await app.invoke("settings_get")).value.dataProcessingConsent, true);
    await saveScreenshot(app, "page-dictation-done-light.png");
    assert.deepEqual(page.errors, []);
  });

  await t.test("the global shortcut starts a recording; consent is not asked again (dark)", async () => {
    await useTheme(app, page, "dark");
    await page.click("the dictation field", "textarea");
    await page.typeText("dark run");

    await xdotool("key", "ctrl+d");
    await speakWhileRecording("page-dictation-recording-dark.png");
    await page.clickLabelled(page.t("dictation.stop"));

    const expected = `dark run ${FAKE_TEXT}`;
    await waitForText(expected);
    assert.deepEqual(await caret(), [expected.length, expected.length]);
    assert.equal(await page.evaluate("document.querySelector('dialog').open"), false);
    const uploads = providerLog(logFile).filter((r) => r.method === "POST" && r.path === "/v1/audio/transcriptions");
    assert.equal(uploads.length, 2);
    await saveScreenshot(app, "page-dictation-done-dark.png");
    assert.deepEqual(page.errors, []);
  });

  await t.test("the global shortcut pressed again stops the recording", async () => {
    await page.click("the dictation field", "textarea");
    await page.press("End");
    const before = await fieldValue();
    await xdotool("key", "ctrl+d");
    await speakWhileRecording("page-dictation-shortcut-dark.png");
    await xdotool("key", "ctrl+d");
    await waitForText(`${before} ${FAKE_TEXT}`);
  });
});
