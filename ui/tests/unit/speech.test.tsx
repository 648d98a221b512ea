import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { AppContextProvider } from "../../src/app/AppContext";
import { DictationProvider, useDictation } from "../../src/dictation/DictationProvider";
import type { ReadOutcome } from "../../src/ipc/types";
import { ReadAloudScreen } from "../../src/screens/ReadAloudScreen";
import { SpeechProvider, useSpeech } from "../../src/speech/SpeechProvider";
import { defaultAppInfo, defaultSettings } from "../support/records";
import { deferred, FakeBridge, uninstallBridge, type Deferred } from "../support/fakeBridge";

let fake: FakeBridge;
let reads: Deferred<ReadOutcome>[];
let pauses: Deferred<null>[];
beforeEach(() => {
  reads = [];
  pauses = [];
  fake = new FakeBridge().install();
  fake
    .on("ui_language_applied", () => null)
    .on("unsent_list", () => [])
    .on("speech_read", () => {
      const d = deferred<ReadOutcome>();
      reads.push(d);
      return d.promise;
    })
    .on("speech_stop", () => null)
    .on("speech_pause", () => {
      const d = deferred<null>();
      pauses.push(d);
      return d.promise;
    })
    .on("speech_resume", () => null)
    .on("consent_set", (a) => defaultSettings({ dataProcessingConsent: a.consent as boolean }));
});
afterEach(() => uninstallBridge());

const settle = async () => {
  for (let i = 0; i < 6; i++) await act(async () => {});
};

let speech: ReturnType<typeof useSpeech>;
let dict: ReturnType<typeof useDictation>;
function Grab() {
  speech = useSpeech();
  dict = useDictation();
  return null;
}

function mount({ withScreen = true } = {}) {
  return render(
    <AppContextProvider initialSettings={defaultSettings()} initialAppInfo={defaultAppInfo()}>
      <DictationProvider>
        <SpeechProvider>
          <Grab />
          {withScreen && <ReadAloudScreen />}
        </SpeechProvider>
      </DictationProvider>
    </AppContextProvider>,
  );
}

const status = () => document.querySelector("[aria-live]")!.textContent;
const button = (name: string) => screen.getByRole("button", { name });

describe("SpeechProvider", () => {
  it("outside its provider the hook names itself", () => {
    function Bare() {
      useSpeech();
      return null;
    }
    expect(() => render(<Bare />)).toThrow("useSpeech must be used inside <SpeechProvider>");
  });

  it("a reading shows its progress from two parts on and ends idle", async () => {
    mount();
    await settle();
    act(() => speech.setText("  Hello there  "));
    await act(async () => fireEvent.click(button("Read aloud")));
    expect(fake.callsOf("speech_read").map((c) => c.args)).toStrictEqual([{ text: "  Hello there  " }]);
    expect(speech.phase).toBe("reading");
    expect(status()).toBe("Reading…");
    expect((screen.getByRole("textbox") as HTMLTextAreaElement).readOnly).toBe(true);
    act(() => fake.emit("speech://progress", { part: 1, parts: 1 }));
    expect(status()).toBe("Reading…");
    act(() => fake.emit("speech://progress", { part: 2, parts: 3 }));
    expect(status()).toBe("Reading, part 2 of 3…");
    await act(async () => reads[0].resolve({ kind: "done" }));
    expect([speech.phase, speech.progress, status()]).toStrictEqual(["idle", null, ""]);
    expect(button("Read aloud").getAttribute("aria-disabled")).toBe("false");
  });

  it.each([
    ["before", true],
    ["after", false],
  ])("stop, then read: the first reading's answer is dropped when it arrives %s the new one begins", async (_, early) => {
    mount();
    await settle();
    act(() => speech.setText("text"));
    await act(async () => void speech.read());
    await act(async () => void speech.stop());
    expect([speech.phase, fake.callsOf("speech_stop").length]).toStrictEqual(["idle", 1]);
    if (early) await act(async () => reads[0].resolve({ kind: "stopped" }));
    await act(async () => void speech.read());
    act(() => fake.emit("speech://progress", { part: 1, parts: 2 }));
    if (!early) await act(async () => reads[0].reject({ kind: "speech", message: "late", code: "network" }));
    expect([speech.phase, speech.error]).toStrictEqual(["reading", null]);
    expect(status()).toBe("Reading, part 1 of 2…");
  });

  it("pause and resume switch only after the back-end confirms, and never bring back an ended reading", async () => {
    mount();
    await settle();
    act(() => speech.setText("text"));
    await act(async () => void speech.read());
    await act(async () => fireEvent.click(button("Pause")));
    expect(speech.phase).toBe("reading");
    await act(async () => pauses[0].resolve(null));
    expect([speech.phase, status()]).toStrictEqual(["paused", "Paused"]);
    await act(async () => fireEvent.click(button("Resume")));
    expect(speech.phase).toBe("reading");
    // stop while paused: idle at once
    await act(async () => fireEvent.click(button("Pause")));
    await act(async () => pauses[1].resolve(null));
    await act(async () => fireEvent.click(button("Stop")));
    expect(speech.phase).toBe("idle");
    // a pause confirmed after the reading has ended leaves it idle
    await act(async () => void speech.read());
    let late!: Promise<void>;
    act(() => {
      late = speech.pause();
    });
    await act(async () => reads[1].resolve({ kind: "done" }));
    await act(async () => {
      pauses[2].resolve(null);
      await late;
    });
    expect(speech.phase).toBe("idle");
    expect(button("Pause").getAttribute("aria-disabled")).toBe("true");
  });

  it("failures: a failed reading ends it with its error; a failed stop still leaves idle; a new reading clears the error", async () => {
    fake.on("speech_stop", () => Promise.reject({ kind: "app", message: "a background task failed: gone" }));
    mount();
    await settle();
    act(() => speech.setText("text"));
    await act(async () => void speech.read());
    await act(async () => reads[0].reject({ kind: "speech", message: "m", code: "missingKey", group: "mistral" }));
    expect(speech.phase).toBe("idle");
    expect(status()).toMatch(/Mistral/);
    await act(async () => void speech.read());
    expect(speech.error).toBeNull();
    await act(async () => void speech.stop());
    expect([speech.phase, speech.error?.message]).toStrictEqual(["idle", "a background task failed: gone"]);
    fireEvent.click(button("Dismiss"));
    expect(speech.error).toBeNull();
  });

  it("consent: the prompt names the reading service; Allow stores it and reads the text of that moment", async () => {
    mount();
    await settle();
    act(() => speech.setText("first"));
    await act(async () => fireEvent.click(button("Read aloud")));
    await act(async () => reads[0].resolve({ kind: "needsConsent" }));
    expect([speech.phase, speech.consentNeeded]).toStrictEqual(["idle", true]);
    expect(screen.getByText(/currently Mistral/)).toBeTruthy();
    act(() => speech.setText("second"));
    await act(async () => fireEvent.click(button("Allow")));
    await settle();
    expect(document.activeElement).toBe(button("Stop"));
    expect(fake.callsOf("consent_set").map((c) => c.args)).toStrictEqual([{ consent: true }]);
    expect(fake.callsOf("speech_read").map((c) => c.args.text)).toStrictEqual(["first", "second"]);
    expect([speech.phase, speech.consentNeeded]).toStrictEqual(["reading", false]);
  });

  it("consent: Don't send reads nothing; a failed answer keeps the prompt with its error", async () => {
    mount();
    await settle();
    act(() => speech.setText("text"));
    await act(async () => void speech.read());
    await act(async () => reads[0].resolve({ kind: "needsConsent" }));
    fake.on("consent_set", () => Promise.reject({ kind: "settings", message: "disk full" }));
    await act(async () => fireEvent.click(button("Allow")));
    await settle();
    expect(speech.consentNeeded).toBe(true);
    expect(speech.error?.message).toBe("disk full");
    fake.on("consent_set", () => defaultSettings({ dataProcessingConsent: false }));
    await act(async () => fireEvent.click(button("Don't send")));
    await settle();
    expect(speech.consentNeeded).toBe(false);
    expect(document.activeElement).toBe(button("Read aloud"));
    expect(fake.callsOf("speech_read")).toHaveLength(1);
  });

  it("open file: a text replaces the old one and clears the error; cancel and failure keep the text", async () => {
    const answers: (() => unknown)[] = [
      () => null,
      () => Promise.reject({ kind: "file", message: "m", code: "textTooLarge" }),
      () => "From file",
    ];
    fake.on("text_pick", () => answers.shift()!());
    mount();
    await settle();
    act(() => speech.setText("mine"));
    let took: boolean | undefined;
    await act(async () => void (took = await speech.openFile("Open a text to read aloud")));
    expect([took, speech.text]).toStrictEqual([false, "mine"]);
    await act(async () => fireEvent.click(button("Open file")));
    expect([speech.text, speech.error?.code]).toStrictEqual(["mine", "textTooLarge"]);
    await act(async () => void (took = await speech.openFile("t")));
    expect([took, speech.text, speech.error]).toStrictEqual([true, "From file", null]);
    expect(fake.callsOf("text_pick")[1].args).toStrictEqual({ title: "Open a text to read aloud" });
  });

  it("the screen's buttons: Read needs a text, Take dictation a dictation, and both rest while reading", async () => {
    mount();
    await settle();
    const state = (name: string) => button(name).getAttribute("aria-disabled");
    act(() => speech.setText("   "));
    expect([state("Read aloud"), state("Take dictation"), state("Open file"), state("Pause")]).toStrictEqual(["true", "true", "false", "true"]);
    await act(async () => fireEvent.click(button("Read aloud")));
    expect(fake.callsOf("speech_read")).toHaveLength(0);
    act(() => dict.setText(" dictated words "));
    fireEvent.click(button("Take dictation"));
    expect(speech.text).toBe(" dictated words ");
    await act(async () => fireEvent.click(button("Read aloud")));
    expect([state("Stop"), state("Take dictation"), state("Open file"), state("Pause")]).toStrictEqual(["false", "true", "true", "false"]);
  });

  it("the progress subscription ends with the provider, also when it completes after the unmount", async () => {
    let open!: () => void;
    fake.listenGate = new Promise((ok) => (open = ok));
    const { unmount } = mount({ withScreen: false });
    unmount();
    open();
    await settle();
    expect(fake.listenerCount("speech://progress")).toBe(0);
  });
});
