// The page's render process killed under the running app: the shell loads
// the page again, and turns to the stand-in page when the renderer dies as
// soon as it starts, again and again. The page that comes back gets only
// its own answers, and finds the back-end in step: the dead page's
// recording stopped and kept under History, its reading stopped, the
// fields' texts back.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { App, MINUTE, saveScreenshot, waitFor } from "./lib/app.js";
import { holdingProvider } from "./lib/holding-provider.js";
import { PageDriver } from "./lib/page-driver.js";
import { killRenderer, pageBack, streamsOf } from "./lib/renderer.js";

const run = promisify(execFile);
const haveDisplay = Boolean(process.env.DISPLAY);
const skipKeyring =
  (!haveDisplay && "no display") || (!process.env.TALVIO_TEST_KEYRING && "no test keyring (scripts/env/keyring.sh)");
const skipSound = skipKeyring || (!process.env.TALVIO_TEST_PULSE && "no test PulseAudio daemon (scripts/env/pulse.sh)");

test("the page comes back when its render process dies", { skip: !haveDisplay && "no display", timeout: 3 * MINUTE }, async (t) => {
  const app = await App.start();
  t.after(() => app.stop().then(() => app.home.remove()));
  await waitFor("the page's first render", () => app.cdp.evaluate("document.getElementById('root').childElementCount > 0"));

  await t.test("killed once: the page is loaded again, renders and answers", async () => {
    const old = await killRenderer(app);
    const answer = await pageBack(app, old);
    assert.equal(answer.ok, true, JSON.stringify(answer));
    assert.equal(answer.value.version, "1.0.1");
    await waitFor("the page to render again", () =>
      app.cdp.evaluate("document.getElementById('root').childElementCount > 0"));
    assert.match(app.stderr, /talvio: the page's process (was killed|crashed|failed) \(exit code -?\d+\); loading the page again/);
  });

  await t.test("killed again and again within a minute: the stand-in page, which still answers", async () => {
    // The first kill above counts within the same minute: three reloads in
    // all, then the stand-in page.
    for (let i = 0; i < 3; i++) {
      const old = await killRenderer(app);
      await pageBack(app, old);
    }
    const standIn = await app.cdp.evaluate("[...document.scripts].some((s) => s.src.includes('index-fallback'))");
    assert.equal(standIn, true);
    assert.match(app.stderr, /again and again; showing the stand-in page/);
    const answer = await app.invoke("app_info");
    assert.equal(answer.ok, true, JSON.stringify(answer));
    await waitFor("the stand-in page to show the version", () =>
      app.cdp.evaluate("document.body.textContent.includes('Version 1.0.1')"));
    const text = await app.cdp.evaluate("document.body.textContent");
    assert.match(text, /stopped working several times in a row/);
    assert.doesNotMatch(text, /has not been built/);
    await saveScreenshot(app, "page-stand-in-after-crashes.png");
  });
});

// The channel's transport serves every document the view shows in turn, so
// an answer to a call of the page before a reload (the page writes its
// texts as it unloads) can reach the page after it, under an id that page
// has no callback for. It came in through the real transport on a loaded
// machine; here it is handed to the transport's own receiver as it would
// arrive, in a task of its own.
test("an answer of the channel meant for the page before a reload is let go", { skip: !haveDisplay && "no display", timeout: 2 * MINUTE }, async (t) => {
  const app = await App.start();
  t.after(() => app.stop().then(() => app.home.remove()));
  const page = new PageDriver(app);
  await page.watch();
  await page.ready();
  // Id 0 is the channel's own first call, long answered; the other was
  // never made here.
  await app.cdp.evaluate(`(() => {
    for (const id of [0, 987654321]) {
      setTimeout(() => {
        window.__e2eStale = (window.__e2eStale ?? 0) + 1;
        qt.webChannelTransport.onmessage({ data: JSON.stringify({ type: 10, id, data: null }) });
      }, 0);
    }
    return true;
  })()`);
  await waitFor("both answers handed over", () => app.cdp.evaluate("window.__e2eStale === 2"));
  const version = await app.cdp.evaluate("window.__talvio.invoke('app_info').then((info) => info.version)");
  assert.equal(version, "1.0.1");
  assert.deepEqual(page.errors, []);
});

async function startWithMistral(t, provider) {
  const app = await App.start({ env: { TALVIO_PROVIDER_URLS: JSON.stringify({ mistral: `${provider.base}/v1` }) } });
  t.after(async () => {
    // The test keyring is shared by the whole session: leave it as found.
    await app.invoke("key_delete", { group: "mistral" });
    await app.stop();
    app.home.remove();
  });
  const saved = await app.invoke("key_save", { group: "mistral", key: "e2e-mistral-key" });
  assert.equal(saved.ok, true, JSON.stringify(saved));
  assert.equal((await app.invoke("consent_set", { consent: true })).ok, true);
  const current = (await app.invoke("settings_get")).value;
  const settings = { ...current, ai: { ...current.ai, provider: "mistral", responseLanguage: "en", autoSummary: false } };
  assert.equal((await app.invoke("settings_set", { settings })).ok, true);
  return app;
}

test("an answer reaches only the page that made the call", { skip: skipKeyring, timeout: 2 * MINUTE }, async (t) => {
  const provider = await holdingProvider();
  t.after(() => provider.close());
  const app = await startWithMistral(t, provider);

  // The old page's call is held at the provider while its renderer dies.
  const oldChat = new Promise((ok) => (provider.onChat = (chat) => chat.marker === "call-old" && ok(chat)));
  await app.cdp.evaluate(
    `(window.__e2eOld = window.__talvio.invoke("ai_run", { action: { kind: "summarize" }, text: "Please sum up call-old for me." }), true)`,
  );
  const held = await oldChat;
  const old = await killRenderer(app);
  assert.equal((await pageBack(app, old)).ok, true);

  // Thirty calls of the new page, all waiting when the old answer comes.
  const newChats = [];
  let seen;
  const someNew = new Promise((ok) => (seen = ok));
  provider.onChat = (chat) => {
    newChats.push(chat);
    seen();
  };
  await app.cdp.evaluate(`(window.__e2eNew = Promise.all(Array.from({ length: 30 }, (_, i) =>
    window.__talvio.invoke("ai_run", { action: { kind: "summarize" }, text: "Please sum up call-new-" + (i + 1) + " for me." })
      .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error })))), true)`);
  await someNew;
  await new Promise((ok) => {
    held.res.on("finish", ok);
    provider.answerChat(held);
  });
  // From now on every chat is answered at once.
  provider.onChat = (chat) => provider.answerChat(chat);
  for (const chat of newChats) provider.answerChat(chat);

  const answers = await app.cdp.evaluate("window.__e2eNew");
  assert.deepEqual(
    answers,
    Array.from({ length: 30 }, (_, i) => ({ ok: true, value: { kind: "done", text: `answer to call-new-${i + 1}` } })),
  );
  assert.equal(provider.chats.filter((c) => c.marker === "call-old").length, 1);
});

// The text field of a section, found by its label (while one section fades
// out, the other's field is already there).
const byLabel = (page, section) => `(el) => el.labels?.[0]?.textContent === ${JSON.stringify(page.t(`${section}.textLabel`))}`;
const fieldText = (page, section) =>
  page.evaluate(`[...document.querySelectorAll("textarea")].find(${byLabel(page, section)})?.value ?? null`);

test("the page comes back in step with the back-end", { skip: skipSound, timeout: 2 * MINUTE }, async (t) => {
  const provider = await holdingProvider();
  t.after(() => provider.close());
  const app = await startWithMistral(t, provider);
  let page = new PageDriver(app);
  // The page reads the consent given above at its start.
  await page.reload();

  // A reading of two parts: the first sounds, the second is held.
  const reading = ["First", "Second"].map((w) => `${w} ${"word ".repeat(480).trim()}.`).join("\n\n");
  await page.openSection("speech");
  await page.click("the read-aloud field", "textarea", byLabel(page, "speech"));
  await page.typeText(reading);
  const draft = join(app.home.dataFolder, "draft.tlvd");
  await waitFor("the draft with the read-aloud text", () => existsSync(draft));
  await page.click("the read button", ".read-button");
  await waitFor("the second part asked for", () => provider.speeches.length === 2);
  await waitFor("the reading in the sound server", async () => (await streamsOf(app, "sink-inputs")).length > 0);

  // A recording with text in the dictation field.
  await page.openSection("dictation");
  await page.click("the dictation field", "textarea", byLabel(page, "dictation"));
  const before = statSync(draft).mtimeMs;
  const typed = "typed before the renderer died";
  await page.typeText(typed);
  await waitFor("the draft with both texts", () => statSync(draft).mtimeMs !== before);
  await page.click("the record button", ".record-button");
  await waitFor("the recording", () => page.evaluate("document.querySelector('.record-button.bg-recording') !== null"));
  await waitFor("the microphone open", async () => (await streamsOf(app, "source-outputs")).length > 0);
  await run("paplay", ["--device=mic_feed", process.env.TALVIO_TEST_SPEECH_WAV ?? process.env.TALVIO_TEST_TONE_WAV]);
  await saveScreenshot(app, "page-before-renderer-kill.png");

  const old = await killRenderer(app);
  assert.equal((await pageBack(app, old)).ok, true);
  page = new PageDriver(app);
  await page.ready();

  // The dead page's recording and reading are over; nothing listens or plays.
  await waitFor("the held part hung up", () => provider.hungUp.length === 1);
  assert.deepEqual(await streamsOf(app, "source-outputs"), []);
  const stop = await app.invoke("recording_stop");
  assert.equal(stop.ok, false);
  assert.equal(stop.error.code, "notRecording");
  assert.equal(await page.evaluate("document.querySelector('.record-button.bg-recording') === null"), true);

  // The fields hold their texts again.
  await waitFor("the dictation text back", async () => (await fieldText(page, "dictation")) === typed);
  await saveScreenshot(app, "page-after-renderer-kill.png");
  await page.openSection("speech");
  await waitFor("the read-aloud text back", async () => (await fieldText(page, "speech")) === reading);
  assert.equal(await page.evaluate("document.querySelector('.read-button').getAttribute('aria-label')"), page.t("speech.read"));

  // The recording waits under History as not sent.
  const kept = await app.invoke("unsent_list");
  assert.equal(kept.ok, true, JSON.stringify(kept));
  assert.equal(kept.value.length, 1);
  assert.ok(kept.value[0].seconds > 0.5, `kept ${kept.value[0].seconds} s`);
  await page.openSection("history");
  await waitFor("the unsent recording listed", () =>
    page.evaluate(`[...document.querySelectorAll("h2, h3")].some((h) => h.textContent === ${JSON.stringify(page.t("history.unsent"))})`),
  );
  await saveScreenshot(app, "page-after-renderer-kill-history.png");
});
