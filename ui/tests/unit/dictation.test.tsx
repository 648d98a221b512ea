import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, renderHook } from "@testing-library/react";
import type { ReactNode } from "react";
import { AppContextProvider } from "../../src/app/AppContext";
import { DictationProvider, useDictation, type DictationValue } from "../../src/dictation/DictationProvider";
import type { Settings } from "../../src/ipc/types";
import { defaultAppInfo, defaultSettings } from "../support/records";
import { deferred, FakeBridge, uninstallBridge } from "../support/fakeBridge";

let fake: FakeBridge;
let unsent: { id: string; createdAt: number; seconds: number }[];
beforeEach(() => {
  unsent = [];
  fake = new FakeBridge().install();
  fake
    .on("ui_language_applied", () => null)
    .on("unsent_list", () => unsent)
    .on("recording_start", () => null)
    .on("recording_stop", () => ({ id: 1, seconds: 2 }))
    .on("dictation_discard", () => null)
    .on("consent_set", (a) => defaultSettings({ dataProcessingConsent: a.consent as boolean }));
});
afterEach(() => uninstallBridge());

function mount() {
  const onShortcut = vi.fn();
  const onTranscribed = vi.fn();
  const wrapper = ({ children }: { children: ReactNode }) => (
    <AppContextProvider initialSettings={defaultSettings()} initialAppInfo={defaultAppInfo()}>
      <DictationProvider onShortcut={onShortcut} onTranscribed={onTranscribed}>
        {children}
      </DictationProvider>
    </AppContextProvider>
  );
  const view = renderHook(() => useDictation(), { wrapper });
  const d = (): DictationValue => view.result.current;
  return { view, d, onShortcut, onTranscribed };
}

const flush = () => act(async () => {});
const settle = async () => {
  for (let i = 0; i < 5; i++) await flush();
};

describe("useDictation", () => {
  it("fails outside its provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() => renderHook(() => useDictation())).toThrow("useDictation must be used inside <DictationProvider>");
  });
});

describe("recording cycle", () => {
  it("record, stop, send, insert at the caret; the shortcut shows Dictation first", async () => {
    fake.on("dictation_send", () => ({ kind: "transcribed", text: " there " }));
    const { d, onShortcut, onTranscribed } = mount();
    await flush();
    act(() => {
      d().setText("Hello world");
      d().rememberSelection({ start: 5, end: 5 });
    });
    act(() => fake.emit("dictation://toggle"));
    expect(onShortcut).toHaveBeenCalledTimes(1);
    await settle();
    expect(d().phase).toBe("recording");
    expect(d().startedAt).not.toBeNull();
    act(() => fake.emit("recording://level", 0.4));
    expect(d().level).toBe(0.4);
    act(() => d().toggle());
    await settle();
    expect(fake.callsOf("dictation_send")[0].args).toStrictEqual({ source: { kind: "pending", id: 1 } });
    expect(d().text).toBe("Hello there world");
    expect(d().selection.current).toStrictEqual({ start: 11, end: 11 });
    expect(d().phase).toBe("idle");
    expect([d().level, d().startedAt]).toStrictEqual([0, null]);
    expect(d().lastTranscript?.text).toBe(" there ");
    expect(onTranscribed).toHaveBeenCalledTimes(1);
  });

  it("a second press during starting is remembered: the recording stops right after it started", async () => {
    const started = deferred<null>();
    fake.on("recording_start", () => started.promise).on("dictation_send", () => ({ kind: "transcribed", text: "x" }));
    const { d, onShortcut } = mount();
    await flush();
    act(() => fake.emit("dictation://toggle"));
    act(() => fake.emit("dictation://toggle"));
    expect(d().phase).toBe("starting");
    expect(onShortcut).toHaveBeenCalledTimes(2);
    await act(async () => started.resolve(null));
    await settle();
    expect(fake.callsOf("recording_stop")).toHaveLength(1);
    expect(d().text).toBe("x");
  });

  it("a stop asked for during starting is dropped when the start fails", async () => {
    fake.on("recording_start", () => Promise.reject({ kind: "audio", message: "no input device", code: "noDevice" }));
    const { d } = mount();
    await flush();
    act(() => d().toggle());
    act(() => fake.emit("dictation://stop"));
    await settle();
    expect(d().phase).toBe("idle");
    expect(d().error?.code).toBe("noDevice");
    expect(d().startedAt).toBeNull();
    expect(fake.callsOf("recording_stop")).toHaveLength(0);
  });

  it("the stop event while sending or opening does nothing", async () => {
    const sent = deferred();
    fake.on("dictation_send", () => sent.promise);
    const { d } = mount();
    await flush();
    act(() => d().toggle());
    await settle();
    act(() => d().toggle());
    await settle();
    expect(d().phase).toBe("sending");
    act(() => fake.emit("dictation://stop"));
    act(() => d().toggle());
    expect(fake.callsOf("recording_stop")).toHaveLength(1);
    expect(fake.callsOf("recording_start")).toHaveLength(1);
    await act(async () => sent.resolve({ kind: "transcribed", text: "done" }));
    await settle();
    expect(d().phase).toBe("idle");
  });

  it("a live text is inserted and its recording stays, answered, until a draft write confirms it", async () => {
    fake.on("recording_stop", () => ({ id: 4, seconds: 3, liveText: "live words" }));
    const { d, onTranscribed } = mount();
    await flush();
    act(() => d().toggle());
    await settle();
    act(() => d().toggle());
    await settle();
    expect(fake.callsOf("dictation_send")).toHaveLength(0);
    expect(fake.callsOf("dictation_discard")).toHaveLength(0);
    expect(d().text).toBe("live words");
    expect(d().answered).toStrictEqual([{ kind: "pending", id: 4 }]);
    expect(onTranscribed).toHaveBeenCalledTimes(1);
  });

  it("a blank transcript shows nothingHeard and touches nothing else", async () => {
    fake.on("dictation_send", () => ({ kind: "transcribed", text: "   " }));
    const { d, onTranscribed } = mount();
    await flush();
    act(() => d().setText("keep"));
    act(() => d().toggle());
    await settle();
    act(() => d().toggle());
    await settle();
    expect(d().notice).toStrictEqual({ kind: "nothingHeard" });
    expect(d().text).toBe("keep");
    expect(d().lastTranscript).toBeNull();
    expect(onTranscribed).not.toHaveBeenCalled();
  });

  it("level events outside a recording are ignored", async () => {
    const { d } = mount();
    await flush();
    act(() => fake.emit("recording://level", 0.9));
    expect(d().level).toBe(0);
  });
});

describe("consent", () => {
  async function recordAndAsk(d: () => DictationValue) {
    act(() => d().toggle());
    await settle();
    act(() => d().toggle());
    await settle();
  }

  it("never asked: the dialog opens, idle; record, file and drops do nothing until answered; allow sends again", async () => {
    let consent: boolean | null = null;
    fake.on("dictation_send", () => (consent ? { kind: "transcribed", text: "yes" } : { kind: "needsConsent" }));
    fake.on("consent_set", (a) => {
      consent = a.consent as boolean;
      return defaultSettings({ dataProcessingConsent: consent });
    });
    fake.on("file_pick", () => ({ id: 9, seconds: 1 }));
    const { d } = mount();
    await flush();
    await recordAndAsk(d);
    expect([d().consentNeeded, d().phase]).toStrictEqual([true, "idle"]);
    act(() => d().toggle());
    await act(async () => d().pickFile("Open"));
    act(() => fake.drag({ type: "over", paths: [] }));
    expect(d().dropActive).toBe(false);
    act(() => fake.drag({ type: "drop", paths: ["/a.wav"] }));
    await settle();
    expect(fake.callsOf("recording_start")).toHaveLength(1);
    expect(fake.callsOf("file_pick")).toHaveLength(0);
    expect(fake.callsOf("file_open")).toHaveLength(0);
    await act(async () => d().answerConsent(true));
    await settle();
    expect(d().consentNeeded).toBe(false);
    expect(fake.callsOf("dictation_send").map((c) => c.args)).toStrictEqual([
      { source: { kind: "pending", id: 1 } },
      { source: { kind: "pending", id: 1 } },
    ]);
    expect(d().text).toBe("yes");
  });

  it("declined for a recording in memory: sent once more, held, listed as unsent", async () => {
    let consent: boolean | null = null;
    fake.on("dictation_send", () => {
      if (consent === null) return { kind: "needsConsent" };
      unsent = [{ id: "u1", createdAt: 1, seconds: 2 }];
      return { kind: "held", recording: unsent[0] };
    });
    fake.on("consent_set", (a) => {
      consent = a.consent as boolean;
      return defaultSettings({ dataProcessingConsent: consent });
    });
    const { d } = mount();
    await flush();
    await recordAndAsk(d);
    await act(async () => d().answerConsent(false));
    await settle();
    expect(fake.callsOf("dictation_send")).toHaveLength(2);
    expect(d().notice).toStrictEqual({ kind: "held" });
    expect(d().unsent.map((u) => u.id)).toStrictEqual(["u1"]);
  });

  it("declined for a kept recording sent from History: nothing is sent; the next Send asks again", async () => {
    unsent = [{ id: "u1", createdAt: 1, seconds: 2 }];
    fake.on("dictation_send", () => ({ kind: "needsConsent" }));
    const { d } = mount();
    await settle();
    act(() => d().sendUnsent("u1"));
    await settle();
    expect(d().consentNeeded).toBe(true);
    await act(async () => d().answerConsent(false));
    await settle();
    expect(fake.callsOf("dictation_send")).toHaveLength(1);
    act(() => d().sendUnsent("u1"));
    await settle();
    expect(d().consentNeeded).toBe(true);
  });

  it("storing the answer fails: the error shows and the dialog opens again with the same source", async () => {
    fake.on("dictation_send", () => ({ kind: "needsConsent" }));
    fake.on("consent_set", () => Promise.reject({ kind: "settings", message: "could not write" }));
    const { d } = mount();
    await flush();
    await recordAndAsk(d);
    await act(async () => d().answerConsent(true));
    expect(d().consentNeeded).toBe(true);
    expect(d().error?.message).toBe("could not write");
    fake.on("consent_set", () => defaultSettings({ dataProcessingConsent: true }));
    fake.on("dictation_send", () => ({ kind: "transcribed", text: "ok" }));
    await act(async () => d().answerConsent(true));
    await settle();
    expect(fake.callsOf("dictation_send").at(-1)?.args).toStrictEqual({ source: { kind: "pending", id: 1 } });
  });
});

describe("failed sends, waiting and kept recordings", () => {
  it("the same pending id twice is listed once; Send again moves it to the end; Discard drops it", async () => {
    let id = 1;
    fake.on("recording_stop", () => ({ id: id++, seconds: 2 }));
    fake.on("dictation_send", (a) =>
      Promise.reject({ kind: "dictation", message: "m", code: "network", pending: (a.source as { id: number }).id }),
    );
    const { d } = mount();
    await flush();
    for (let i = 0; i < 2; i++) {
      act(() => d().toggle());
      await settle();
      act(() => d().toggle());
      await settle();
    }
    expect(d().waiting).toStrictEqual([1, 2]);
    // a send of another recording that fails with an id already waiting
    fake.on("dictation_send", () => Promise.reject({ kind: "dictation", message: "m", code: "network", pending: 2 }));
    act(() => d().toggle());
    await settle();
    act(() => d().toggle());
    await settle();
    expect(d().waiting).toStrictEqual([1, 2]);
    fake.on("dictation_send", (a) =>
      Promise.reject({ kind: "dictation", message: "m", code: "network", pending: (a.source as { id: number }).id }),
    );
    act(() => d().retryPending(1));
    await settle();
    expect(d().waiting).toStrictEqual([2, 1]);
    await act(async () => d().discardPending(2));
    expect(d().waiting).toStrictEqual([1]);
    fake.on("dictation_discard", () => Promise.reject("refused"));
    await act(async () => d().discardPending(1));
    expect(d().waiting).toStrictEqual([1]);
    expect(d().error?.message).toBe("refused");
  });

  it("Send again while a recording runs does nothing", async () => {
    fake.on("dictation_send", () => Promise.reject({ kind: "dictation", message: "m", code: "network", pending: 1 }));
    const { d } = mount();
    await flush();
    act(() => d().toggle());
    await settle();
    act(() => d().toggle());
    await settle();
    act(() => d().toggle());
    await settle();
    expect(d().phase).toBe("recording");
    act(() => d().retryPending(1));
    expect(fake.callsOf("dictation_send")).toHaveLength(1);
    expect(d().waiting).toStrictEqual([1]);
  });

  it("a failure with kept reloads the unsent list; one that is too short lists nothing", async () => {
    const kept = { id: "u9", createdAt: 5, seconds: 3 };
    fake.on("dictation_send", () => {
      unsent = [kept];
      return Promise.reject({ kind: "dictation", message: "m", code: "invalidKey", kept });
    });
    const { d } = mount();
    await flush();
    act(() => d().toggle());
    await settle();
    act(() => d().toggle());
    await settle();
    expect(d().unsent).toStrictEqual([kept]);
    expect(d().waiting).toStrictEqual([]);
    fake.on("dictation_send", () => Promise.reject({ kind: "dictation", message: "nothing was recorded", code: "empty" }));
    const listed = fake.callsOf("unsent_list").length;
    act(() => d().toggle());
    await settle();
    act(() => d().toggle());
    await settle();
    expect(d().error?.code).toBe("empty");
    expect(fake.callsOf("unsent_list").length).toBe(listed);
    expect(d().waiting).toStrictEqual([]);
  });

  it("the first unsent_list failing shows the error and leaves the list empty", async () => {
    fake.on("unsent_list", () => Promise.reject({ kind: "unsent", message: "m", code: "storage", detail: "io" }));
    const { d } = mount();
    await settle();
    expect(d().error?.code).toBe("storage");
    expect(d().unsent).toStrictEqual([]);
  });

  it("deleteUnsent reloads the list even when the delete fails", async () => {
    fake.on("unsent_delete", () => Promise.reject({ kind: "unsent", message: "no kept recording has the id x", code: "storage" }));
    const { d } = mount();
    await settle();
    const before = fake.callsOf("unsent_list").length;
    await act(async () => d().deleteUnsent("x"));
    expect(fake.callsOf("unsent_list").length).toBe(before + 1);
    expect(d().error?.code).toBe("storage");
  });
});

describe("recordings kept nowhere", () => {
  const kept = { id: "u1", createdAt: 1, seconds: 2 };
  const held = { id: "u2", createdAt: 3, seconds: 4, held: true };
  const noFolder = (recordings?: unknown[]) => () =>
    Promise.reject({ kind: "unsent", message: "Permission denied", code: "storage", ...(recordings ? { recordings } : {}) });

  it.each([
    ["a list with a held recording", true, () => [kept, held], [kept, held], null],
    ["a failed list with what could be listed", true, noFolder([kept, held]), [kept, held], "storage"],
    ["a failed list whose recordings are all kept", true, noFolder([kept]), [kept], "storage"],
    ["a failed list without recordings", true, noFolder(), [], "storage"],
    ["a failed list of another code", false, () => Promise.reject({ kind: "unsent", message: "m", code: "locked" }), [], "locked"],
    ["a list of kept recordings only", false, () => [kept], [kept], null],
  ])("%s: listed as it came, unkept %s; a clean list after it ends that", async (_name, unkept, list, listed, code) => {
    fake.on("unsent_list", list);
    const { d } = mount();
    await settle();
    expect(d().unsent).toStrictEqual(listed);
    expect(d().recordingsUnkept).toBe(unkept);
    expect(d().error?.code ?? null).toBe(code);
    fake.on("unsent_list", () => [kept]);
    act(() => fake.emit("unsent://changed"));
    await settle();
    expect(d().unsent).toStrictEqual([kept]);
    expect(d().recordingsUnkept).toBe(false);
  });

  const NOWHERE = { kind: "dictation", message: "no space left on device", code: "storage" };
  it.each([
    ["kept nowhere, and the list shows it held", true, NOWHERE, () => [held]],
    ["not sent, held in memory, and the list shows it held", true, { ...NOWHERE, held: true, detail: "the provider is overloaded" }, () => [held]],
    ["kept nowhere, and the list then fails otherwise", true, NOWHERE, () => Promise.reject("refused")],
    ["kept nowhere, and the list shows nothing held", false, NOWHERE, () => [kept]],
    ["failing otherwise", false, { kind: "dictation", message: "m", code: "network", pending: 1 }, () => [held]],
  ])("a send %s: unkept %s until a list shows otherwise", async (_name, unkept, failure, after) => {
    fake.on("dictation_send", () => Promise.reject(failure));
    const { d } = mount();
    await settle();
    const listings = fake.callsOf("unsent_list").length;
    fake.on("unsent_list", after);
    act(() => d().toggle());
    await settle();
    act(() => d().toggle());
    await settle();
    expect(d().phase).toBe("idle");
    expect(d().recordingsUnkept).toBe(unkept);
    // Only one the answer names as waiting in memory waits on the page.
    expect(d().waiting).toStrictEqual("pending" in failure ? [failure.pending] : []);
    // Only a recording kept nowhere asks for the list again.
    expect(fake.callsOf("unsent_list").length).toBe(listings + (failure.code === "storage" ? 1 : 0));
    fake.on("unsent_list", () => []);
    act(() => fake.emit("unsent://changed"));
    await settle();
    expect(d().recordingsUnkept).toBe(false);
  });
});

describe("files", () => {
  it("dragging while idle highlights, leaving ends it; three dropped files open only the first", async () => {
    fake.on("file_open", () => ({ id: 7, seconds: 9 })).on("dictation_send", () => ({ kind: "transcribed", text: "from file" }));
    const { d } = mount();
    await settle();
    act(() => fake.drag({ type: "enter", paths: ["/a.wav"] }));
    expect(d().dropActive).toBe(true);
    act(() => fake.drag({ type: "leave", paths: [] }));
    expect(d().dropActive).toBe(false);
    act(() => fake.drag({ type: "drop", paths: ["/a.wav", "/b.wav", "/c.wav"] }));
    await settle();
    expect(fake.callsOf("file_open").map((c) => c.args)).toStrictEqual([{ path: "/a.wav" }]);
    expect(fake.callsOf("dictation_send")[0].args).toStrictEqual({ source: { kind: "pending", id: 7 } });
    expect(d().text).toBe("from file");
  });

  it("no highlight and no opening while recording", async () => {
    const { d } = mount();
    await flush();
    act(() => d().toggle());
    await settle();
    act(() => fake.drag({ type: "over", paths: [] }));
    expect(d().dropActive).toBe(false);
    act(() => fake.drag({ type: "drop", paths: ["/a.wav"] }));
    await settle();
    expect(fake.callsOf("file_open")).toHaveLength(0);
  });

  it("a cancelled dialog returns to idle with no error and no notice; a failure shows its error", async () => {
    fake.on("file_pick", () => null);
    const { d } = mount();
    await settle();
    await act(async () => d().pickFile("Open an audio file"));
    expect(fake.callsOf("file_pick")[0].args).toStrictEqual({ title: "Open an audio file" });
    expect([d().phase, d().error, d().notice]).toStrictEqual(["idle", null, null]);
    fake.on("file_pick", () => Promise.reject({ kind: "file", message: "m", code: "fileUnsupported" }));
    await act(async () => d().pickFile("Open an audio file"));
    expect([d().phase, d().error?.code]).toStrictEqual(["idle", "fileUnsupported"]);
    expect(fake.callsOf("dictation_send")).toHaveLength(0);
  });
});

describe("field clearing", () => {
  it("a failed history_add puts the text back in front of what was typed meanwhile", async () => {
    const added = deferred();
    fake.on("history_add", () => added.promise);
    const { d } = mount();
    await settle();
    act(() => d().setText("Meeting notes"));
    let run!: Promise<void>;
    act(() => {
      run = d().fieldClear.run();
      void d().fieldClear.run(); // a second press while the first runs
    });
    expect(d().text).toBe("");
    expect(d().fieldClear.clearing).toBe(true);
    act(() => d().setText("more"));
    await act(async () => {
      added.reject({ kind: "history", message: "m", code: "storage", detail: "disk full" });
      await run;
    });
    expect(d().text).toBe("Meeting notes more");
    expect(d().fieldClear.error?.code).toBe("storage");
    expect(d().fieldClear.clearing).toBe(false);
    expect(fake.callsOf("history_add")).toStrictEqual([{ command: "history_add", args: { text: "Meeting notes" } }]);
  });

  it("history off: the field empties and nothing is reported; starting a recording clears the clear's error", async () => {
    fake.on("history_add", () => ({ kind: "off" }));
    const { d } = mount();
    await settle();
    act(() => d().setText("t"));
    await act(async () => d().fieldClear.run());
    expect([d().text, d().fieldClear.error]).toStrictEqual(["", null]);
    fake.on("history_add", () => Promise.reject("x"));
    act(() => d().setText("u"));
    await act(async () => d().fieldClear.run());
    expect(d().fieldClear.error).not.toBeNull();
    act(() => d().toggle());
    await settle();
    expect(d().fieldClear.error).toBeNull();
  });

  it("replaceText forgets the selection so the next insertion goes to the end", async () => {
    const { d } = mount();
    await settle();
    act(() => {
      d().setText("abc");
      d().rememberSelection({ start: 1, end: 1 });
      d().replaceText("restored text");
      d().insert("tail");
    });
    expect(d().text).toBe("restored text tail");
    act(() => d().replaceText("restored text tail"));
    expect(d().selection.current).toStrictEqual({ start: 18, end: 18 });
  });
});

describe("subscriptions", () => {
  it("list the kept recordings again when the back-end kept some out of the page's sight", async () => {
    const { d } = mount();
    await settle();
    expect(d().unsent).toStrictEqual([]);
    const kept = { id: "100-1000-0", createdAt: 100, seconds: 1 };
    unsent = [kept];
    act(() => fake.emit("unsent://changed"));
    await settle();
    expect(d().unsent).toStrictEqual([kept]);
  });

  it("are made once and ended at unmount", async () => {
    const { view } = mount();
    await settle();
    for (const e of ["dictation://toggle", "dictation://stop", "recording://level", "unsent://changed"]) expect(fake.listenerCount(e)).toBe(1);
    expect(fake.dragHandlers.size).toBe(1);
    view.unmount();
    await settle();
    for (const e of ["dictation://toggle", "dictation://stop", "recording://level", "unsent://changed"]) expect(fake.listenerCount(e)).toBe(0);
    expect(fake.dragHandlers.size).toBe(0);
  });
});

// Settings type is used by the fake's consent answers above.
export type { Settings };
