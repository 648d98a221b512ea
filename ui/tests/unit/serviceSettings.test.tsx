import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, screen } from "@testing-library/react";
import { AiSettingsPane } from "../../src/settings/AiSettingsPane";
import { DictationSettingsPane, spokenLanguageNames } from "../../src/settings/DictationSettingsPane";
import { SpeechSettingsPane } from "../../src/settings/SpeechSettingsPane";
import { i18n } from "../../src/i18n/i18n";
import type { Settings } from "../../src/ipc/types";
import { defaultSettings } from "../support/records";
import { deferred, uninstallBridge, type Deferred, type FakeBridge } from "../support/fakeBridge";
import { mountBlock, sentSettings, settingsBridge, settle } from "./settingsHarness";

let fake: FakeBridge;
beforeEach(() => {
  fake = settingsBridge();
});
afterEach(() => uninstallBridge());

const options = (label: string) =>
  [...(screen.getByLabelText(label) as HTMLSelectElement).options].map((o) => [o.value, o.textContent]);
const shown = (label: string) => (screen.getByLabelText(label) as HTMLSelectElement).value;
const choose = (label: string, value: string) =>
  act(async () => fireEvent.change(screen.getByLabelText(label), { target: { value } }));

/** Answers of one list command held per request until the test settles them. */
function holdLists<T>(command: string) {
  const asked: { provider: string; answer: Deferred<T> }[] = [];
  fake.on(command, (a) => {
    const answer = deferred<T>();
    asked.push({ provider: a.provider as string, answer });
    return answer.promise;
  });
  return asked;
}

const dictationWith = (over: Partial<Settings["dictation"]>, rest: Partial<Settings> = {}) =>
  defaultSettings({ dictation: { ...defaultSettings().dictation, ...over }, ...rest });

describe("DictationSettingsPane", () => {
  it("mistral → openai → mistral: live row goes and comes back, each service keeps its model, late answers are dropped", async () => {
    const asked = holdLists<string[]>("stt_models");
    mountBlock(<DictationSettingsPane />, dictationWith({ models: { mistral: "voxtral-small" } }));
    await settle();
    expect(options("Model")).toStrictEqual([
      ["voxtral-small", "voxtral-small"],
      ["voxtral-mini-latest", "voxtral-mini-latest"],
    ]);
    await act(async () => asked[0].answer.resolve(["voxtral-mini-latest", "voxtral-small"]));
    expect(options("Model").map(([v]) => v)).toStrictEqual(["voxtral-mini-latest", "voxtral-small"]);
    expect(screen.getByLabelText("Live transcript")).toBeTruthy();

    await choose("Service", "openai");
    await settle();
    expect(screen.queryByLabelText("Live transcript")).toBeNull();
    expect(sentSettings(fake).at(-1)!.dictation.provider).toBe("openai");
    expect(options("Model").map(([v]) => v)).toStrictEqual(["gpt-transcribe"]);
    expect(screen.getByText("OpenAI does not separate speakers yet; Mistral and ElevenLabs do.")).toBeTruthy();

    // The openai list failed: the mistral list shows again at once on the way back.
    await act(async () => asked[1].answer.reject({ kind: "dictation", message: "no key" }));
    await choose("Service", "mistral");
    expect(screen.getByLabelText("Live transcript")).toBeTruthy();
    expect(options("Model").map(([v]) => v)).toStrictEqual(["voxtral-mini-latest", "voxtral-small"]);
    expect(shown("Model")).toBe("voxtral-small");
    expect(asked.map((a) => a.provider)).toStrictEqual(["mistral", "openai", "mistral"]);

    // An answer for a service that is no longer current is dropped.
    await choose("Service", "gemini");
    await act(async () => asked[2].answer.resolve(["other"]));
    await choose("Service", "mistral");
    expect(options("Model").map(([v]) => v)).toStrictEqual(["voxtral-mini-latest", "voxtral-small"]);
  });

  it("choosing a model writes only the current service's entry; an empty answer leaves the default", async () => {
    fake.on("stt_models", () => []);
    mountBlock(<DictationSettingsPane />, dictationWith({ provider: "openai", models: { mistral: "voxtral-small" } }));
    await settle();
    expect(options("Model").map(([v]) => v)).toStrictEqual(["gpt-transcribe"]);
    await choose("Model", "gpt-transcribe");
    await settle();
    expect(sentSettings(fake).at(-1)!.dictation.models).toStrictEqual({ mistral: "voxtral-small", openai: "gpt-transcribe" });
  });

  it("speakers, live transcript and copy after dictation each write their own field", async () => {
    fake.on("stt_models", () => []);
    mountBlock(<DictationSettingsPane />);
    await settle();
    expect(screen.getByText("Writes “Speaker 1:”, “Speaker 2:” in front of who said what.")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("switch", { name: "Separate speakers" })));
    await act(async () => fireEvent.click(screen.getByRole("switch", { name: "Live transcript" })));
    await choose("Copy after dictation", "field");
    await choose("Copy after dictation", "bogus");
    await settle();
    const last = sentSettings(fake);
    expect(last).toHaveLength(3);
    expect([last[2].dictation.speakers, last[2].liveTranscript, last[2].dictation.copyAfter]).toStrictEqual([true, true, "field"]);
    expect(options("Copy after dictation").map(([, l]) => l)).toStrictEqual(["Off", "New dictation", "Whole text"]);
  });

  it("spoken languages: Recognise first, then the tags by name in the interface language", async () => {
    fake.on("stt_models", () => []);
    mountBlock(<DictationSettingsPane />, dictationWith({ language: "de-DE" }));
    await settle();
    const english = options("Spoken language");
    expect(english[0]).toStrictEqual(["auto", "Recognise"]);
    expect(english.find(([v]) => v === "de-DE")![1]).toBe("German (Germany)");
    expect(shown("Spoken language")).toBe("de-DE");
    await act(async () => i18n.changeLanguage("de"));
    expect(options("Gesprochene Sprache").find(([v]) => v === "de-DE")![1]).toBe("Deutsch (Deutschland)");
    expect(spokenLanguageNames("en", ["zz-ZZ-x-unknown"])).toHaveLength(1);
  });
});

describe("AiSettingsPane", () => {
  it("a stored model missing from the list comes first; answer language and summary write their fields", async () => {
    fake.on("llm_models", () => ["mistral-small-latest", "mistral-large-latest"]);
    mountBlock(<AiSettingsPane />, defaultSettings({ ai: { ...defaultSettings().ai, models: { mistral: "my-model" } } }));
    await settle();
    expect(options("AI model").map(([v]) => v)).toStrictEqual(["my-model", "mistral-small-latest", "mistral-large-latest"]);
    expect(options("Answer language").map(([, l]) => l)).toStrictEqual(["Same as the text", "German", "English", "Spanish"]);
    await choose("Answer language", "es");
    await act(async () => fireEvent.click(screen.getByRole("switch", { name: "Summarize long dictations" })));
    await choose("AI service", "anthropic");
    await settle();
    const ai = sentSettings(fake).at(-1)!.ai;
    expect(ai).toStrictEqual({ provider: "anthropic", models: { mistral: "my-model" }, responseLanguage: "es", autoSummary: false });
    expect(fake.callsOf("llm_models").map((c) => c.args.provider)).toStrictEqual(["mistral", "anthropic"]);
  });
});

describe("SpeechSettingsPane", () => {
  it("mistral without a stored voice chooses To suit the language; no speed row", async () => {
    fake.on("tts_voices", () => [{ id: "v1", name: "Voice One" }]);
    mountBlock(<SpeechSettingsPane />);
    await settle();
    expect(options("Voice")).toStrictEqual([["", "To suit the language"], ["v1", "Voice One"]]);
    expect(shown("Voice")).toBe("");
    expect(screen.queryByLabelText("Speed")).toBeNull();
  });

  it("an empty list for elevenlabs offers only the chosen voice by its id; a failed list likewise", async () => {
    fake.on("tts_voices", (a) => (a.provider === "elevenlabs" ? [] : Promise.reject("offline")));
    mountBlock(<SpeechSettingsPane />, defaultSettings({ speech: { provider: "elevenlabs", voices: {}, speed: 1 } }));
    await settle();
    expect(options("Voice")).toStrictEqual([["EXAVITQu4vr4xnSDxMaL", "EXAVITQu4vr4xnSDxMaL"]]);
    await choose("Reading service", "gemini");
    await settle();
    expect(options("Voice")).toStrictEqual([["Kore", "Kore"]]);
  });

  it.each([
    ["en", ["0.75×", "1×", "1.25×", "1.5×"]],
    ["de", ["0,75×", "1×", "1,25×", "1,5×"]],
    ["es", ["0,75×", "1×", "1,25×", "1,5×"]],
  ])("openai shows the speeds in the number format of %s and stores the number", async (language, texts) => {
    fake.on("tts_voices", () => [{ id: "alloy", name: "Alloy" }]);
    await act(async () => i18n.changeLanguage(language));
    mountBlock(<SpeechSettingsPane />, defaultSettings({ uiLanguage: language as never, speech: { provider: "openai", voices: {}, speed: 1 } }));
    await settle();
    const speed = i18n.t("settings.speed");
    expect(options(speed).map(([, l]) => l)).toStrictEqual(texts);
    expect(shown(speed)).toBe("1");
    await choose(speed, "1.25");
    await settle();
    expect(sentSettings(fake).at(-1)!.speech.speed).toBe(1.25);
  });

  it("a stored speed outside the four is shown as an extra first option, and a choice of the four replaces it", async () => {
    fake.on("tts_voices", () => []);
    mountBlock(<SpeechSettingsPane />, defaultSettings({ speech: { provider: "google", voices: {}, speed: 1.1 } }));
    await settle();
    expect(options("Speed")).toStrictEqual([
      ["1.1", "1.1×"],
      ["0.75", "0.75×"],
      ["1", "1×"],
      ["1.25", "1.25×"],
      ["1.5", "1.5×"],
    ]);
    expect(shown("Speed")).toBe("1.1");
    await choose("Speed", "1.5");
    await settle();
    expect(sentSettings(fake).at(-1)!.speech.speed).toBe(1.5);
    expect(options("Speed").map(([v]) => v)).toStrictEqual(["0.75", "1", "1.25", "1.5"]);
  });
});
