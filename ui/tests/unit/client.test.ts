import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ipcClient } from "../../src/ipc/client";
import { NO_BRIDGE, platform } from "../../src/ipc/bridge";
import type { FileDragEvent } from "../../src/ipc/types";
import { defaultSettings } from "../support/records";
import { deferred, FakeBridge, uninstallBridge } from "../support/fakeBridge";

let fake: FakeBridge;
beforeEach(() => {
  fake = new FakeBridge().install();
});
afterEach(() => {
  uninstallBridge();
  vi.useRealTimers();
});

const s = defaultSettings();
// [wrapper, parameters, command, argument object]
const WRAPPERS: [keyof typeof ipcClient, unknown[], string, Record<string, unknown>][] = [
  ["appInfo", [], "app_info", {}],
  ["getSettings", [], "settings_get", {}],
  ["setSettings", [s], "settings_set", { settings: s }],
  ["setConsent", [null], "consent_set", { consent: null }],
  ["uiLanguageApplied", ["es"], "ui_language_applied", { language: "es" }],
  ["hideWindow", [], "window_hide", {}],
  ["setShortcut", [null], "shortcut_set", { accelerator: null }],
  ["audioDevices", [], "audio_devices", {}],
  ["startRecording", [], "recording_start", {}],
  ["stopRecording", [], "recording_stop", {}],
  ["sendDictation", [{ kind: "pending", id: 3 }], "dictation_send", { source: { kind: "pending", id: 3 } }],
  ["discardDictation", [3], "dictation_discard", { id: 3 }],
  ["unsentList", [], "unsent_list", {}],
  ["unsentDelete", ["u-1"], "unsent_delete", { id: "u-1" }],
  ["pickFile", ["Open"], "file_pick", { title: "Open" }],
  ["openFile", ["/a.wav"], "file_open", { path: "/a.wav" }],
  ["keysStatus", [], "keys_status", {}],
  ["saveKey", ["openai", "sk-1"], "key_save", { group: "openai", key: "sk-1" }],
  ["checkKey", ["google"], "key_check", { group: "google" }],
  ["deleteKey", ["mistral"], "key_delete", { group: "mistral" }],
  ["openKeyPage", ["anthropic"], "key_page_open", { group: "anthropic" }],
  ["openLoginItems", [], "login_items_open", {}],
  ["sttModels", ["openai"], "stt_models", { provider: "openai" }],
  ["aiRun", [{ kind: "custom", instruction: "i" }, "t"], "ai_run", { action: { kind: "custom", instruction: "i" }, text: "t" }],
  ["aiSummary", ["t"], "ai_summary", { text: "t" }],
  ["llmModels", ["gemini"], "llm_models", { provider: "gemini" }],
  ["speechRead", [" t "], "speech_read", { text: " t " }],
  ["speechStop", [], "speech_stop", {}],
  ["speechPause", [], "speech_pause", {}],
  ["speechResume", [], "speech_resume", {}],
  ["ttsVoices", ["elevenlabs"], "tts_voices", { provider: "elevenlabs" }],
  ["pickTextFile", ["Open"], "text_pick", { title: "Open" }],
  ["historyList", [], "history_list", {}],
  ["historyAdd", ["t"], "history_add", { text: "t" }],
  ["historyDelete", [7], "history_delete", { id: 7 }],
  ["historyClear", [], "history_clear", {}],
  ["draftSave", [{ dictation: "a", speech: "b" }], "draft_save", { draft: { dictation: "a", speech: "b" } }],
  ["draftTake", [], "draft_take", {}],
  ["draftChanged", [], "draft_changed", {}],
  ["windowMarkRestart", ["1.0.2"], "window_mark_restart", { version: "1.0.2" }],
  ["windowUnmarkRestart", [], "window_unmark_restart", {}],
];

describe("ipcClient commands", () => {
  it("has one wrapper per command, 41 in all", () => {
    expect(new Set(WRAPPERS.map((w) => w[2])).size).toBe(41);
    const subscriptions = Object.keys(ipcClient).filter((k) => k.startsWith("on"));
    expect(Object.keys(ipcClient).length - subscriptions.length).toBe(41);
    expect(subscriptions.length).toBe(9);
  });

  it.each(WRAPPERS)("%s sends one call of its command with exactly its arguments", async (name, params, command, args) => {
    const answer = { answered: command };
    fake.on(command, () => answer);
    const fn = ipcClient[name] as (...a: unknown[]) => Promise<unknown>;
    await expect(fn(...params)).resolves.toBe(answer);
    expect(fake.calls).toStrictEqual([{ command, args }]);
  });

  it("hands failures on unchanged", async () => {
    const err = { kind: "keys", message: "the key is empty", code: "emptyKey" };
    fake.on("key_save", () => Promise.reject(err));
    await expect(ipcClient.saveKey("openai", " ")).rejects.toBe(err);
    await expect(ipcClient.keysStatus()).rejects.toBe("unknown command keys_status");
  });

  it("waits briefly for a bridge that appears late", async () => {
    uninstallBridge();
    const answer = ipcClient.appInfo();
    setTimeout(() => fake.on("app_info", () => "info").install(), 30);
    await expect(answer).resolves.toBe("info");
  });

  it("fails with a plain text when the bridge never appears", async () => {
    uninstallBridge();
    vi.useFakeTimers();
    const answer = ipcClient.appInfo();
    const settled = expect(answer).rejects.toBe(NO_BRIDGE);
    await vi.advanceTimersByTimeAsync(5000);
    await settled;
  });
});

describe("draftSave's options", () => {
  const draft = { dictation: "a", speech: "" };
  const answered = [{ kind: "pending", id: 4 } as const, { kind: "unsent", id: "u-2" } as const];
  it.each([
    ["none given", {}, { draft }],
    ["an empty answered list", { answered: [] }, { draft }],
    ["final false", { final: false }, { draft }],
    ["all three", { answered, flush: 7, final: true }, { draft, answered, flush: 7, final: true }],
    ["flush 0", { flush: 0 }, { draft, flush: 0 }],
  ])("%s: only what is given travels", async (_name, options, args) => {
    fake.on("draft_save", () => null);
    await ipcClient.draftSave(draft, options);
    expect(fake.calls).toStrictEqual([{ command: "draft_save", args }]);
  });
});

describe("texts the page sends", () => {
  // [what the text holds, the text, what is sent]
  const TEXTS: [string, string, string][] = [
    ["a lone high surrogate inside", "a\uD800b", "a\uFFFDb"],
    ["a lone high surrogate at the end", "ab\uDBFF", "ab\uFFFD"],
    ["a lone low surrogate at the start", "\uDC00ab", "\uFFFDab"],
    ["a pair in the wrong order", "\uDE00\uD83D", "\uFFFD\uFFFD"],
    ["a high surrogate before a pair", "\uD800\uD83D\uDE00", "\uFFFD\uD83D\uDE00"],
    ["pairs only", "x \uD83D\uDE00 y \uD834\uDD1E", "x \uD83D\uDE00 y \uD834\uDD1E"],
    ["no surrogate", "plain \uFFFD text", "plain \uFFFD text"],
  ];

  it.each(TEXTS)("with %s go well-formed, in every command and the clipboard", async (_name, text, sent) => {
    fake.on("draft_save", () => null).on("speech_read", () => ({ kind: "done" })).on("settings_set", () => s);
    await ipcClient.draftSave({ dictation: text, speech: `[${text}]` }, { answered: [{ kind: "unsent", id: text }] });
    await ipcClient.speechRead(text);
    const settings = { ...s, dictation: { ...s.dictation, vocabulary: [{ term: text, variants: [text], fuzzy: false }] } };
    await ipcClient.setSettings(settings);
    await platform.writeClipboardText(text);
    expect(fake.calls).toStrictEqual([
      { command: "draft_save", args: { draft: { dictation: sent, speech: `[${sent}]` }, answered: [{ kind: "unsent", id: sent }] } },
      { command: "speech_read", args: { text: sent } },
      {
        command: "settings_set",
        args: { settings: { ...s, dictation: { ...s.dictation, vocabulary: [{ term: sent, variants: [sent], fuzzy: false }] } } },
      },
    ]);
    expect(fake.clipboard).toStrictEqual([sent]);
    // What the bridge writes of them names no code unit on its own.
    expect(JSON.stringify(fake.calls)).not.toMatch(/\\ud[89a-f]/i);
  });
});

describe("ipcClient subscriptions", () => {
  it.each([
    ["onDictationToggle", "dictation://toggle", "ignored", undefined],
    ["onDictationStop", "dictation://stop", "ignored", undefined],
    ["onUnsentChanged", "unsent://changed", "ignored", undefined],
    ["onRecordingLevel", "recording://level", 0.5, 0.5],
    ["onSpeechProgress", "speech://progress", { part: 1, parts: 3 }, { part: 1, parts: 3 }],
    ["onLivePartial", "live://partial", "hello so far", "hello so far"],
    ["onDraftWrite", "draft://write", { request: 3 }, 3],
    ["onDraftWrite", "draft://write", { request: "3" }, null],
    ["onDraftWrite", "draft://write", null, null],
  ] as const)("%s hands on the payload of %s until unsubscribed", async (name, event, payload, received) => {
    const handler = vi.fn();
    const off = await (ipcClient[name] as (h: (p?: unknown) => void) => Promise<() => void>)(handler);
    fake.emit(event, payload);
    expect(handler).toHaveBeenCalledTimes(1);
    expect(handler.mock.calls[0]).toStrictEqual(received === undefined ? [] : [received]);
    off();
    fake.emit(event, payload); // the page-side handler is cut off at once
    expect(handler).toHaveBeenCalledTimes(1);
    await vi.waitFor(() => expect(fake.listenerCount(event)).toBe(0));
  });

  it("fails the subscription when the registration is refused", async () => {
    fake.refusedEvents.add("live://partial");
    await expect(ipcClient.onLivePartial(() => undefined)).rejects.toBe("event live://partial is not granted");
  });

  it("lets an owner that went away before the registration was confirmed drop it at once", async () => {
    const gate = deferred<void>();
    fake.listenGate = gate.promise;
    const handler = vi.fn();
    let active = true;
    const registration = ipcClient.onRecordingLevel((l) => {
      if (active) handler(l);
    });
    active = false; // owner unmounts
    gate.resolve();
    const off = await registration;
    fake.emit("recording://level", 0.3);
    off();
    expect(handler).not.toHaveBeenCalled();
    await vi.waitFor(() => expect(fake.unlistenCalls).toBe(1));
  });

  it("turns the web view's drag events into FileDragEvents", async () => {
    const seen: FileDragEvent[] = [];
    const off = await ipcClient.onFileDrag((e) => seen.push(e));
    fake.drag({ type: "enter", paths: ["/a.wav"] });
    fake.drag({ type: "over", paths: [] });
    fake.drag({ type: "over", paths: [] });
    fake.drag({ type: "leave", paths: [] });
    fake.drag({ type: "drop", paths: ["/a.wav", "/b c.mp3", "/ü.ogg"] });
    expect(seen).toStrictEqual([
      { kind: "over" },
      { kind: "over" },
      { kind: "over" },
      { kind: "leave" },
      { kind: "drop", paths: ["/a.wav", "/b c.mp3", "/ü.ogg"] },
    ]);
    off();
    fake.drag({ type: "leave", paths: [] });
    expect(seen.length).toBe(5);
    expect(fake.dragHandlers.size).toBe(0);
  });
});
