// The dictation and read-aloud fields take no more text than a draft can
// hold: a paste, a typed addition or a loaded file past the bound is refused
// whole, the field keeps what it had, and a sentence names both sizes. A
// field that holds more (a restored draft, a transcript added to a full
// field) can still be edited down: only growth past the bound is refused.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, createEvent, fireEvent, render, screen } from "@testing-library/react";
import { AppContextProvider } from "../../src/app/AppContext";
import { FIELD_MAX_CHARS } from "../../src/controls/fieldBound";
import { CopyAfterProvider } from "../../src/dictation/copyAfter";
import { DictationProvider, useDictation } from "../../src/dictation/DictationProvider";
import { SummaryProvider } from "../../src/dictation/summary";
import { DictationScreen } from "../../src/screens/DictationScreen";
import { ReadAloudScreen } from "../../src/screens/ReadAloudScreen";
import { SpeechProvider, useSpeech } from "../../src/speech/SpeechProvider";
import { UpdateHoldProvider } from "../../src/updates/holds";
import { defaultAppInfo, defaultSettings } from "../support/records";
import { FakeBridge, uninstallBridge } from "../support/fakeBridge";

let fake: FakeBridge;
let picked: string | null = null;
beforeEach(() => {
  picked = null;
  fake = new FakeBridge().install();
  fake
    .on("ui_language_applied", () => null)
    .on("unsent_list", () => [])
    .on("audio_devices", () => [])
    .on("ai_summary", () => null)
    .on("text_pick", () => picked);
});
afterEach(() => uninstallBridge());

const settle = async () => {
  for (let i = 0; i < 6; i++) await act(async () => {});
};

let dict: ReturnType<typeof useDictation>;
let speech: ReturnType<typeof useSpeech>;
function Grab() {
  dict = useDictation();
  speech = useSpeech();
  return null;
}

function mount(which: "dictation" | "speech") {
  render(
    <AppContextProvider initialSettings={defaultSettings()} initialAppInfo={defaultAppInfo()}>
      <DictationProvider>
        <SpeechProvider>
          <UpdateHoldProvider>
            <SummaryProvider>
              <CopyAfterProvider>
                <Grab />
                {which === "dictation" ? <DictationScreen onShowHistory={() => undefined} /> : <ReadAloudScreen />}
              </CopyAfterProvider>
            </SummaryProvider>
          </UpdateHoldProvider>
        </SpeechProvider>
      </DictationProvider>
    </AppContextProvider>,
  );
  return screen.getByRole("textbox", { name: which === "dictation" ? "Dictated text" : "Text to read aloud" }) as HTMLTextAreaElement;
}

const textOf = (which: "dictation" | "speech") => (which === "dictation" ? dict.text : speech.text);
const refusal = () => screen.queryAllByRole("alert").map((a) => a.textContent ?? "").find((t) => t.includes("too long"));
const named = (size: number) =>
  `That text is too long for this field: ${size.toLocaleString("en")} characters, and a field holds at most ${FIELD_MAX_CHARS.toLocaleString("en")}. The field keeps what it had.`;

// A paste event whose clipboard holds `text`.
function paste(field: HTMLTextAreaElement, text: string) {
  const event = createEvent.paste(field, { clipboardData: { getData: (type: string) => (type === "text/plain" ? text : "") } });
  fireEvent(field, event);
  return event.defaultPrevented;
}

describe.each(["dictation", "speech"] as const)("the %s field", (which) => {
  it("takes text up to the bound and refuses a typed addition past it, keeping what it had", async () => {
    const field = mount(which);
    await settle();
    const full = "a".repeat(FIELD_MAX_CHARS);
    fireEvent.change(field, { target: { value: full } });
    expect(textOf(which)).toBe(full);
    expect(refusal()).toBeUndefined();

    fireEvent.change(field, { target: { value: full + "b" } });
    expect(textOf(which)).toBe(full);
    expect(field.value).toBe(full);
    expect(refusal()).toBe(named(FIELD_MAX_CHARS + 1));

    // An edit within the bound takes the sentence away.
    fireEvent.change(field, { target: { value: "short" } });
    expect(textOf(which)).toBe("short");
    expect(refusal()).toBeUndefined();
  });

  it("refuses a paste that would pass the bound before the field takes it; a smaller one goes in", async () => {
    const field = mount(which);
    await settle();
    fireEvent.change(field, { target: { value: "kept" } });
    field.setSelectionRange(4, 4);
    expect(paste(field, "x".repeat(FIELD_MAX_CHARS - 3))).toBe(true);
    expect(textOf(which)).toBe("kept");
    expect(refusal()).toBe(named(FIELD_MAX_CHARS + 1));
    // The selection is replaced: what it covers does not count.
    field.setSelectionRange(0, 4);
    expect(paste(field, "x".repeat(FIELD_MAX_CHARS))).toBe(false);
  });
});

// An input event as the field sends it, with the text it would take.
function input(field: HTMLTextAreaElement, value: string, inputType: string) {
  fireEvent.input(field, { target: { value }, inputType });
}

describe.each(["dictation", "speech"] as const)("the %s field past the bound", (which) => {
  const over = FIELD_MAX_CHARS + 28;
  const setTextOf = (text: string) => (which === "dictation" ? dict.setText(text) : speech.setText(text));

  it("takes every edit that does not make it longer, and refuses growth", async () => {
    const field = mount(which);
    await settle();
    await act(async () => setTextOf("a".repeat(over - 2) + "bc"));
    // Each step acts on what the field holds at that moment.
    const steps: [string, (t: string) => string, string, boolean][] = [
      ["a typed character", (t) => t + "x", "insertText", false],
      ["Backspace at the end", (t) => t.slice(0, -1), "deleteContentBackward", true],
      ["Delete at the start", (t) => t.slice(1), "deleteContentForward", true],
      ["undo of that Delete", (t) => "a" + t, "historyUndo", true],
      ["a selection deleted", (t) => t.slice(0, 10) + t.slice(20), "deleteContentBackward", true],
      ["a selection cut", (t) => t.slice(5), "deleteByCut", true],
      ["a character typed over a selected one", (t) => "z" + t.slice(1), "insertText", true],
      ["a paste longer than the selection it replaces", (t) => "pasted" + t.slice(1), "insertFromPaste", false],
      ["redo of an undone addition", (t) => t + "xyz", "historyRedo", true],
    ];
    for (const [name, edit, inputType, taken] of steps) {
      const before = textOf(which);
      const next = edit(before);
      input(field, next, inputType);
      expect(textOf(which), name).toBe(taken ? next : before);
      expect(field.value, name).toBe(textOf(which));
      expect(refusal(), name).toBe(taken ? undefined : named(next.length));
    }

    // Undo puts back what the field held, even past its length now.
    const now = textOf(which);
    input(field, now + "restored", "historyUndo");
    expect(textOf(which)).toBe(now + "restored");

    // Edited down by single deletions until it fits, it takes growth again
    // up to the bound.
    input(field, now.slice(0, FIELD_MAX_CHARS - 1), "deleteContentBackward");
    input(field, now.slice(0, FIELD_MAX_CHARS - 1) + "!", "insertText");
    expect(textOf(which)).toHaveLength(FIELD_MAX_CHARS);
    expect(refusal()).toBeUndefined();
  });

  it("takes a paste no longer than the selection it replaces, and refuses one that grows it", async () => {
    const field = mount(which);
    await settle();
    await act(async () => setTextOf("a".repeat(over)));
    field.setSelectionRange(0, 10);
    expect(paste(field, "0123456789")).toBe(false);
    expect(paste(field, "short")).toBe(false);
    expect(refusal()).toBeUndefined();
    expect(paste(field, "0123456789!")).toBe(true);
    expect(refusal()).toBe(named(over + 1));
  });
});

describe("a text file loaded into the read-aloud field", () => {
  it("is refused past the bound (the field keeps its text) and taken within it", async () => {
    mount("speech");
    await settle();
    await act(async () => speech.setText("before"));
    picked = "y".repeat(FIELD_MAX_CHARS + 10);
    fireEvent.click(screen.getByRole("button", { name: "Open file" }));
    await settle();
    expect(speech.text).toBe("before");
    expect(refusal()).toBe(named(FIELD_MAX_CHARS + 10));

    picked = "from the file";
    fireEvent.click(screen.getByRole("button", { name: "Open file" }));
    await settle();
    expect(speech.text).toBe("from the file");
    expect(refusal()).toBeUndefined();
  });
});
