// The AI commands end to end: the real app, with consent given and a key in
// the test keyring, runs one action, the automatic summary of a long text
// and a model list against the standalone fake provider, through the page's
// own bridge. The fake provider's log shows the chat request that was sent.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { App, MINUTE, outputDir } from "./lib/app.js";
import { fakeProviderBinary, providerLog, startFakeProvider } from "./lib/page-driver.js";

const skip =
  (!process.env.DISPLAY && "no display") ||
  (!process.env.TALVIO_TEST_KEYRING && "no test keyring (scripts/env/keyring.sh)");

const chatAnswer =
  "### SUMMARY\nA short summary from the fake provider.\n### POINTS\n- first point\n- second point\n" +
  "### TODOS\n- one to-do";

// 240 words of English, long enough for the automatic summary.
const longText = Array.from({ length: 40 }, (_, i) => `The meeting on day ${i} was about the plan.`).join(" ");

test("an AI action, the automatic summary and a model list through the fake provider", { skip, timeout: 2 * MINUTE }, async (t) => {
  assert.ok(existsSync(fakeProviderBinary), `${fakeProviderBinary} is not built`);
  const logDir = process.env.TALVIO_TEST_HOME ?? "/tmp";
  const logFile = join(logDir, `fake-provider-ai-${process.pid}.jsonl`);
  const provider = startFakeProvider(logFile);
  t.after(() => provider.child.kill("SIGTERM"));
  const base = `http://127.0.0.1:${await provider.port}`;

  const app = await App.start({ env: { TALVIO_PROVIDER_URLS: JSON.stringify({ mistral: `${base}/v1` }) } });
  t.after(() => app.stop().then(() => app.home.remove()));

  const saved = await app.invoke("key_save", { group: "mistral", key: "e2e-mistral-key" });
  assert.equal(saved.ok, true, JSON.stringify(saved));
  try {
    await useAi(app, logFile);
  } finally {
    // The test keyring is shared by the whole session: leave it as found.
    await app.invoke("key_delete", { group: "mistral" });
  }
});

async function useAi(app, logFile) {
  // Before the consent question is answered nothing is sent.
  const asked = await app.invoke("ai_run", { action: { kind: "summarize" }, text: longText });
  assert.deepEqual(asked, { ok: true, value: { kind: "needsConsent" } });
  assert.deepEqual(await app.invoke("ai_summary", { text: longText }), { ok: true, value: null });
  assert.equal(providerLog(logFile).filter((r) => r.path === "/v1/chat/completions").length, 0);

  const consent = await app.invoke("consent_set", { consent: true });
  assert.equal(consent.ok, true, JSON.stringify(consent));
  const settings = (await app.invoke("settings_get")).value;
  const stored = await app.invoke("settings_set", {
    settings: { ...settings, ai: { ...settings.ai, provider: "mistral", responseLanguage: "en", autoSummary: true } },
  });
  assert.equal(stored.ok, true, JSON.stringify(stored));

  const ran = await app.invoke("ai_run", { action: { kind: "keypoints" }, text: longText });
  assert.deepEqual(ran, { ok: true, value: { kind: "done", text: chatAnswer } });
  const chats = providerLog(logFile).filter((r) => r.method === "POST" && r.path === "/v1/chat/completions");
  assert.equal(chats.length, 1);
  assert.equal(chats[0].headers.Authorization, "***");
  assert.equal(chats[0].json.model, "mistral-small-latest");
  assert.equal(chats[0].json.temperature, 0.7);
  const user = chats[0].json.messages[1].content;
  assert.ok(user.startsWith("Extract the key points from this text as bullet points:\n\n<text>\n" + longText));
  assert.ok(user.endsWith("Write your entire answer in English. Do not answer in any other language, even if the instructions or the text are in another language."));

  const summary = await app.invoke("ai_summary", { text: longText });
  assert.deepEqual(summary, {
    ok: true,
    value: {
      summary: "A short summary from the fake provider.",
      points: ["first point", "second point"],
      todos: ["one to-do"],
    },
  });
  assert.deepEqual(await app.invoke("ai_summary", { text: "too short" }), { ok: true, value: null });

  const models = await app.invoke("llm_models", { provider: "mistral" });
  assert.deepEqual(models, { ok: true, value: ["mistral-small-latest"] });
  const noKey = await app.invoke("llm_models", { provider: "anthropic" });
  assert.equal(noKey.ok, false);
  assert.equal(noKey.error.code, "missingKey");
  assert.equal(noKey.error.group, "anthropic");

  mkdirSync(outputDir, { recursive: true });
  writeFileSync(join(outputDir, "ai-after-commands.png"), await app.screenshot());
}
