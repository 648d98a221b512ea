// The dictation and read-aloud fields take no more text than a draft can
// hold: a paste, a typed addition or a loaded file past the bound is refused
// whole, the field keeps what it had, and a sentence names both sizes.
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
