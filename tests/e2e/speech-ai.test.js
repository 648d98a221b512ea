// AI actions and read-aloud through the real app against the fake provider:
// a user types a text, has it summarised (agreeing to sending in the panel),
// replaces the text with the answer, takes it to Read aloud, hears it read
// in parts, pauses, resumes and stops. Screenshots of the AI panel with its
// answer, of a failed run in the default window, and of the read-aloud
// screen while reading, light and dark, go to test-output/.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { App, MINUTE, saveScreenshot, waitFor } from "./lib/app.js";
import {
  PageDriver,
  fakeProviderBinary,
  luminance,
  providerLog,
  scrollBarColours,
  startFakeProvider,
  useTheme,
} from "./lib/page-driver.js";

const skip =
  (!process.env.DISPLAY && "no display") ||
  (!process.env.TALVIO_TEST_KEYRING && "no test keyring (scripts/env/keyring.sh)") ||
  (!process.env.TALVIO_TEST_PULSE && "no sound server to play into (scripts/env/pulse.sh)");

const NOT_BUILT = "is not available in this build yet";

// Long enough for several speech parts, so the progress names them.
const PARAGRAPH =
  "The quarterly review covered the new release, the support queue and the plans for spring. " +
  "Everyone agreed that the release went well, that the queue is shorter than last year, and " +
  "that the spring plans need one more round of comments before they are final. ";
const LONG_TEXT = Array.from({ length: 6 }, () => PARAGRAPH.repeat(4).trim()).join("\n\n");

test("a text summarised by the AI, replaced, and read aloud with pause, resume and stop", { skip, timeout: 2 * MINUTE }, async (t) => {
  assert.ok(existsSync(fakeProviderBinary), `${fakeProviderBinary} is not built`);
  const logFile = join(process.env.TALVIO_TEST_HOME ?? "/tmp", `fake-provider-speech-ai-${process.pid}.jsonl`);
  const provider = startFakeProvider(logFile);
  t.after(() => provider.child.kill("SIGTERM"));
  const base = `http://127.0.0.1:${await provider.port}`;

  const app = await App.start({ env: { TALVIO_PROVIDER_URLS: JSON.stringify({ mistral: `${base}/v1` }) } });
  let keySaved = false;
  t.after(async () => {
    // The test keyring is shared by the whole session: leave it as found
    // (while the app can still be asked).
    if (keySaved) await app.invoke("key_delete", { group: "mistral" }).catch(() => undefined);
    await app.stop();
    app.home.remove();
  });

  // Until the AI and read-aloud back-ends are part of the build, the
  // commands answer that they are missing; there is nothing to drive then.
  const missing = async (command, args) => {
    const probe = await app.invoke(command, args);
    return !probe.ok && String(probe.error?.message ?? probe.error).includes(NOT_BUILT);
  };
  if (await missing("ai_run", { action: { kind: "summarize" }, text: "" })) {
    t.skip(`ai_run ${NOT_BUILT}`);
    return;
  }
  const speechMissing = (await missing("speech_stop", {})) && `speech_stop ${NOT_BUILT}`;

  const saved = await app.invoke("key_save", { group: "mistral", key: "e2e-speech-ai-key" });
  assert.equal(saved.ok, true, JSON.stringify(saved));
  keySaved = true;

  const page = new PageDriver(app);
  await page.watch();
  await page.ready();
  assert.notEqual((await app.invoke("settings_get")).value.dataProcessingConsent, true);

  const buttonWithText = (key) => `(el) => el.textContent === ${JSON.stringify(page.t(key))}`;
  // The panel scrolls inside itself; a user scrolls its status into view
  // before pressing a button there.
  const clickInPanel = async (what, key) => {
    await waitFor(what, () =>
      page.evaluate(`(() => {
        const el = [...document.querySelectorAll("section button")].find(${buttonWithText(key)});
        if (!el) return false;
        el.scrollIntoView({ block: "nearest" });
        return true;
      })()`),
    );
    await page.click(what, "section button", buttonWithText(key));
  };
  const dictationText = () => page.evaluate("document.querySelector('textarea').value");
  const readStatus = () =>
    page.evaluate(`document.querySelector('[data-section="speech"] textarea ~ [aria-live]')?.textContent ?? ""`);
  const readButton = () => page.evaluate("document.querySelector('.read-button')?.getAttribute('aria-label')");
  const partPattern = new RegExp(
    "^" + page.t("speech.part").replace(/[.*+?^$()|[\]\\]/g, "\\$&").replace(/\{\{part\}\}|\{\{parts\}\}/g, "\\d+") + "$",
  );
  const reading = async () => {
    const s = await readStatus();
    return s === page.t("speech.reading") || partPattern.test(s);
  };

  async function summarise(theme, { askConsent }) {
    await page.openSection("dictation");
    await page.click("the dictation field", "textarea");
    await page.typeText(`Notes from the ${theme} run: the release went well and the queue is shorter.`);
    const sentText = await dictationText();
    const posts = providerLog(logFile).filter((r) => r.method === "POST").length;

    await page.click("the AI actions button", `button[aria-label=${JSON.stringify(page.t("ai.title"))}]`);
    await page.click("Summarize", "section button", buttonWithText("ai.actions.summarize"));
    if (askConsent) {
      // Nothing was agreed yet: the panel asks inline, and nothing went out.
      await waitFor("the consent question in the panel", () =>
        page.evaluate(`document.body.textContent.includes(${JSON.stringify(page.t("ai.consentTitle"))})`),
      );
      assert.equal(providerLog(logFile).filter((r) => r.method === "POST").length, posts);
      await clickInPanel("Allow", "consent.allow");
    }
    await waitFor("the AI's answer with Replace", () =>
      page.evaluate(`[...document.querySelectorAll("section button")].some(${buttonWithText("ai.replace")})`),
    );
    const answer = await page.evaluate(`(() => {
      const replace = [...document.querySelectorAll("section button")].find(${buttonWithText("ai.replace")});
      return replace.parentElement.parentElement.firstElementChild.textContent;
    })()`);
    assert.ok(answer.length > 0);
    assert.notEqual(answer, sentText);
    assert.ok(providerLog(logFile).filter((r) => r.method === "POST").length > posts, "no request reached the provider");
    await page.evaluate(`[...document.querySelectorAll("section button")].find(${buttonWithText("ai.replace")}).scrollIntoView({ block: "nearest" })`);
    await saveScreenshot(app, `speech-ai-panel-answer-${theme}.png`);

    await clickInPanel("Replace", "ai.replace");
    await waitFor("the answer in the dictation field", async () => (await dictationText()) === answer);
    return answer;
  }

  async function readAloud(theme, answer) {
    await page.openSection("speech");
    await page.clickLabelled(page.t("speech.fromDictation"));
    const field = "document.querySelector('textarea')";
    await waitFor("the dictation in the reading field", () => page.evaluate(`${field}.value === ${JSON.stringify(answer)}`));
    // More text after it, so the reading has several parts.
    await page.click("the reading field", "textarea");
    await page.evaluate(`${field}.setSelectionRange(${field}.value.length, ${field}.value.length)`);
    await page.typeText(`\n\n${LONG_TEXT}`);

    await page.click("the read button", ".read-button");
    await waitFor("the progress of a reading in parts", async () => partPattern.test(await readStatus()));
    assert.equal(await readButton(), page.t("speech.stop"));
    assert.equal(await page.evaluate(`${field}.readOnly`), true);
    await saveScreenshot(app, `speech-reading-${theme}.png`);

    await page.clickLabelled(page.t("speech.pause"));
    await waitFor("the reading to pause", async () => (await readStatus()) === page.t("speech.paused"));
    await saveScreenshot(app, `speech-paused-${theme}.png`);
    await page.clickLabelled(page.t("speech.resume"));
    await waitFor("the reading to go on", reading);

    await page.clickLabelled(page.t("speech.stop"));
    await waitFor("the reading to stop", async () => (await readButton()) === page.t("speech.read"));
    assert.equal(await readStatus(), "");
    assert.equal(await page.evaluate(`${field}.readOnly`), false);
  }

  // The summary panel relies on this shape of the automatic summary; a
  // short text gets none.
  await t.test("the automatic summary answers a summary for a long text and nothing for a short one", async () => {
    await app.invoke("consent_set", { consent: true });
    const long = await app.invoke("ai_summary", { text: LONG_TEXT });
    assert.equal(long.ok, true, JSON.stringify(long));
    assert.equal(typeof long.value?.summary, "string", JSON.stringify(long.value));
    assert.ok(Array.isArray(long.value.points) && Array.isArray(long.value.todos), JSON.stringify(long.value));
    assert.ok(long.value.summary.length > 0 || long.value.points.length > 0);
    assert.deepEqual(await app.invoke("ai_summary", { text: "too short" }), { ok: true, value: null });
    await app.invoke("consent_set", { consent: null });
  });

  for (const theme of ["light", "dark"]) {
    let answer = null;
    await t.test(`summarise and replace the text with the answer (${theme})`, async () => {
      await useTheme(app, page, theme);
      answer = await summarise(theme, { askConsent: theme === "light" });
      assert.equal((await app.invoke("settings_get")).value.dataProcessingConsent, true);
      assert.deepEqual(page.errors, []);
    });
    await t.test(`read the answer aloud, pause, resume, stop (${theme})`, { skip: speechMissing }, async () => {
      assert.ok(answer !== null, "no answer to read");
      await readAloud(theme, answer);
      assert.deepEqual(page.errors, []);
    });
  }
});

// The two screens as they open in the app's own engine, whatever the
// back-ends can do yet: no page errors, and their pictures in both themes.
test("the read-aloud screen and the AI panel open in the app, in both themes", { skip: !process.env.DISPLAY && "no display", timeout: 2 * MINUTE }, async (t) => {
  const app = await App.start();
  t.after(() => app.stop().then(() => app.home.remove()));
  const page = new PageDriver(app);
  await page.watch();
  await page.ready();
  const buttonWithText = (key) => `(el) => el.textContent === ${JSON.stringify(page.t(key))}`;
  for (const theme of ["light", "dark"]) {
    await useTheme(app, page, theme);
    await page.click("the AI actions button", `button[aria-label=${JSON.stringify(page.t("ai.title"))}]`);
    await waitFor("the AI panel's heading to take the focus", () =>
      page.evaluate(`document.activeElement?.tagName === "H2" && document.activeElement.textContent === ${JSON.stringify(page.t("ai.title"))}`),
    );
    await saveScreenshot(app, `ai-panel-open-${theme}.png`);

    // A run that fails: its message comes below the actions, and the panel
    // scrolls it into its view in the default window, the focus left on the
    // button that was pressed.
    await app.invoke("consent_set", { consent: false });
    if ((await page.evaluate("document.querySelector('textarea').value")) === "") {
      await page.click("the dictation field", "textarea");
      await page.typeText("A few words for the AI to work on.");
    }
    await page.click("Summarize", "section button", buttonWithText("ai.actions.summarize"));
    const declined = page.t("errors.codes.consentDeclined");
    await waitFor("the failure in the panel's view", () =>
      page.evaluate(`(() => {
        const panel = document.querySelector(${JSON.stringify(`section[aria-label=${JSON.stringify(page.t("ai.title"))}]`)});
        const status = panel?.querySelector("[aria-live]");
        if (!status || !status.textContent.includes(${JSON.stringify(declined)})) return false;
        const p = panel.getBoundingClientRect();
        const s = status.getBoundingClientRect();
        return s.top >= p.top && s.bottom <= p.bottom;
      })()`),
    );
    assert.deepEqual(await page.evaluate("[window.innerWidth, window.innerHeight]"), [420, 520]);
    assert.equal(await page.evaluate("document.activeElement?.textContent"), page.t("ai.actions.summarize"));
    await saveScreenshot(app, `ai-panel-failed-${theme}.png`);
    // The panel scrolls here; its bar is drawn in the theme's colours, not
    // the engine's light default.
    const bar = await scrollBarColours(app, `section[aria-label=${JSON.stringify(page.t("ai.title"))}]`);
    assert.ok(bar, "the AI panel shows no scroll bar at 420 x 520");
    assert.ok(bar.colours.includes(bar.thumb), `no thumb in ${bar.thumb} among ${bar.colours.join(" ")}`);
    if (theme === "dark") {
      const light = bar.colours.filter((c) => luminance(c) > 0.4);
      assert.deepEqual(light, [], "light pixels in the dark theme's scroll bar");
    }
    await app.invoke("consent_set", { consent: null });
    await page.openSection("speech");
    assert.equal(await page.evaluate("document.querySelector('.read-button').getAttribute('aria-disabled')"), "true");
    await saveScreenshot(app, `speech-screen-idle-${theme}.png`);
  }
  assert.deepEqual(page.errors, []);
});
