// The draft keeper and its writer against a back-end whose every draft call
// is answered by hand: takes and writes in flight, failures, the back-end's
// write requests and the document's end.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen } from "@testing-library/react";
import { AppContextProvider } from "../../src/app/AppContext";
import { DictationProvider, useDictation } from "../../src/dictation/DictationProvider";
import type { Draft, SendSource, UnsentRecording } from "../../src/ipc/types";
import { DRAFT_KEEP_MS, DraftRestore } from "../../src/updates/DraftRestore";
import { DRAFT_RETRY_MAX_MS } from "../../src/updates/draftWriter";
import { saveDraft } from "../../src/updates/draftWrites";
import { UpdateSpeechLink } from "../../src/updates/speechLink";
import { defaultAppInfo, defaultSettings } from "../support/records";
import { deferred, FakeBridge, uninstallBridge, type Deferred } from "../support/fakeBridge";

interface Call<T> extends Deferred<T> {
  args: Record<string, unknown>;
}

let fake: FakeBridge;
let dict: ReturnType<typeof useDictation>;
let speechText = "";
let takes: Call<Draft | null>[];
let saves: Call<null>[];
// Texts handed over before a take answered: held by the back-end at once.
let hands: Record<string, unknown>[];
let unsent: UnsentRecording[];
const speechSet = vi.fn((t: string) => {
  speechText = t;
});
const LOCKED = { kind: "app", code: "keychain", message: "the keyring holding the credentials is locked" };
const NO_SPACE = { kind: "app", code: "storage", message: "no space left on device" };

function Grab() {
  dict = useDictation();
  return null;
}

function mount() {
  return render(
    <AppContextProvider initialSettings={defaultSettings()} initialAppInfo={defaultAppInfo()}>
      <DictationProvider>
        <UpdateSpeechLink value={{ phase: "idle", consentNeeded: false, text: speechText, setText: speechSet }}>
          <Grab />
          <DraftRestore />
        </UpdateSpeechLink>
      </DictationProvider>
    </AppContextProvider>,
  );
}

const settle = async () => {
  for (let i = 0; i < 8; i++) await act(async () => {});
};
const pass = async (ms: number) => {
  await act(async () => vi.advanceTimersByTime(ms));
  await settle();
};
const type = async (text: string) => {
  await act(async () => dict.setText(text));
  await pass(DRAFT_KEEP_MS);
};
const answer = async <T,>(call: Call<T>, value: T) => {
  call.resolve(value);
  await settle();
};
const refuse = async (call: { reject: (failure: unknown) => void }, failure: unknown = LOCKED) => {
  call.reject(failure);
  await settle();
};
const written = () => saves.map((s) => s.args);
const shownTexts = () => screen.queryAllByRole("alert").map((a) => a.textContent ?? "");
const UNREAD = "Your texts in the fields are not being saved until your earlier text can be read";
const NO_ROOM = "Your texts in the fields could not be saved and will be lost when Talvio closes.";
const NO_KEYCHAIN = "Your texts in the fields could not be saved because the keychain is locked";
const WAITING = "Your earlier text is waiting for the keychain and will come back here once it can be read. Unlock the keychain.";
const texts = (dictation: string, speech = ""): Draft => ({ dictation, speech });

// Records, stops and sends; the back-end answers the send with `text`.
async function transcribe(text: string, id = 5) {
  fake.on("recording_stop", () => ({ id, seconds: 2 })).on("dictation_send", () => ({ kind: "transcribed", text }));
  await act(async () => dict.toggle());
  await settle();
  await act(async () => dict.toggle());
  await settle();
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  takes = [];
  saves = [];
  hands = [];
  unsent = [];
  speechText = "";
  speechSet.mockClear();
  fake = new FakeBridge().install();
  fake
    .on("ui_language_applied", () => null)
    .on("unsent_list", () => unsent)
    .on("recording_start", () => null)
    .on("draft_take", (args) => {
      const call = { args, ...deferred<Draft | null>() };
      takes.push(call);
      return call.promise;
    })
    .on("draft_save", (args) => {
      if (args.unread === true) {
        hands.push(args);
        return { held: true };
      }
      const call = { args, ...deferred<null>() };
      saves.push(call);
      return call.promise;
    });
});
afterEach(() => {
  uninstallBridge();
  vi.useRealTimers();
});

describe("the take before the first write", () => {
  it("a failed take, typing, then the keyring opening: the old texts come back in front, and nothing was written before", async () => {
    mount();
    await settle();
    await refuse(takes[0]);
    // The take may still answer: only the keychain sentence shows.
    expect(shownTexts()).toStrictEqual([WAITING]);
    // Typing asks for a write: each try takes first and, while the keyring
    // stays locked, writes nothing.
    await type("new");
    expect(takes).toHaveLength(2);
    await refuse(takes[1]);
    await pass(DRAFT_RETRY_MAX_MS);
    expect(takes).toHaveLength(3);
    await refuse(takes[2]);
    expect(saves).toHaveLength(0);

    // What was typed meanwhile is held by the back-end, unread, and the
    // page says it is not being saved.
    expect(hands).toStrictEqual([{ draft: texts("new"), unread: true }]);
    expect(shownTexts().some((a) => a.includes(UNREAD))).toBe(true);

    await pass(DRAFT_RETRY_MAX_MS);
    await answer(takes[3], { dictation: "old", speech: "spoken" });
    expect(dict.text).toBe("old new");
    expect(speechSet).toHaveBeenLastCalledWith("spoken");
    // The write right after the take holds both.
    expect(written()).toStrictEqual([{ draft: texts("old new", "spoken") }]);
    expect(screen.queryByRole("alert")).toBeNull();
    const commands = fake.calls.map((c) => c.command).filter((c) => c.startsWith("draft_") && c !== "draft_changed");
    expect(commands).toStrictEqual(["draft_take", "draft_take", "draft_save", "draft_take", "draft_take", "draft_save"]);
    expect(hands).toHaveLength(1);
  });

  it("a take the back-end says waits for the keychain: the page says the earlier text is held until the take answers", async () => {
    mount();
    await settle();
    expect(shownTexts()).toStrictEqual([]);
    await act(async () => fake.emit("draft://waiting", null));
    expect(shownTexts()).toStrictEqual([WAITING]);
    // Typed meanwhile: handed over, and its own notice says it all.
    await type("new");
    expect(shownTexts().some((a) => a.includes(UNREAD))).toBe(true);
    expect(shownTexts().some((a) => a.includes(WAITING))).toBe(false);
    await answer(takes[0], { dictation: "old", speech: "" });
    expect(dict.text).toBe("old new");
    expect(shownTexts()).toStrictEqual([]);
    // Another take's wait, once this page's has answered, holds nothing of it.
    await act(async () => fake.emit("draft://waiting", null));
    expect(shownTexts()).toStrictEqual([]);
  });

  it("a take answering texts the back-end holds in memory writes them at once, though the fields show just them", async () => {
    mount();
    await settle();
    await answer(takes[0], { dictation: "held", speech: "", held: true } as Draft);
    await pass(0);
    expect(dict.text).toBe("held");
    expect(written()).toStrictEqual([{ draft: texts("held") }]);
  });

  const unreadable: [string, unknown][] = [
    ["a folder in the draft's place", { kind: "app", code: "storage", message: "Is a directory", detail: "EISDIR" }],
    ["a disk error", { kind: "app", code: "storage", message: "Input/output error", detail: "EIO" }],
    ["another code", { kind: "app", code: "damaged", message: "the draft is damaged" }],
    ["a refusal without an error object", "Command draft_take not found"],
  ];
  it.each(unreadable)(
    "a take failing with %s counts as answered with no draft: the notice shows and every write goes on without another take",
    async (_name, failure) => {
      mount();
      await settle();
      // The update flow's write waits for the first take, then goes.
      const flow = saveDraft();
      await settle();
      await refuse(takes[0], failure);
      expect(screen.getByRole("alert").textContent).toContain("Your earlier text could not be restored.");
      expect(written()).toStrictEqual([{ draft: texts("") }]);
      await answer(saves[0], null);
      await expect(flow).resolves.toStrictEqual(texts(""));
      await type("new");
      await answer(saves[1], null);
      window.dispatchEvent(new Event("pagehide"));
      await settle();
      expect(written()).toStrictEqual([{ draft: texts("") }, { draft: texts("new") }, { draft: texts("new"), final: true }]);
      expect(takes).toHaveLength(1);
    },
  );

  it("a locked keyring, then a draft that cannot be read once it opens: the writes wait for that take, then go on", async () => {
    mount();
    await settle();
    await refuse(takes[0]);
    await type("typed");
    expect(saves).toHaveLength(0);
    await refuse(takes[1], NO_SPACE);
    expect(written()).toStrictEqual([{ draft: texts("typed") }]);
    await answer(saves[0], null);
    await pass(DRAFT_RETRY_MAX_MS);
    expect(takes).toHaveLength(2);
  });

  it("the update flow's write after a failed take fails with the take it makes, writing nothing", async () => {
    mount();
    await settle();
    await refuse(takes[0]);
    const flow = saveDraft();
    const failed = expect(flow).rejects.toBe(LOCKED);
    await settle();
    await refuse(takes[1]);
    await failed;
    expect(saves).toHaveLength(0);
  });

  const duringTake: [string, () => Promise<unknown>, Record<string, unknown>[]][] = [
    ["typing", () => type("typed"), [{ draft: texts("typed") }]],
    ["the back-end's write request", async () => fake.emit("draft://write", { request: 4 }), [{ draft: texts(""), flush: 4 }]],
    [
      "the update flow's write",
      async () => {
        void saveDraft();
      },
      [{ draft: texts("") }],
    ],
    // The unloading document cannot wait for the take: it writes nothing.
    ["the document's end", async () => window.dispatchEvent(new Event("pagehide")), []],
  ];
  // Meanwhile the texts are handed over unread: the back-end's request is
  // answered, and the document's end leaves its texts with the back-end.
  const handedDuringTake: Record<string, Record<string, unknown>[]> = {
    typing: [{ draft: texts("typed"), unread: true }],
    "the back-end's write request": [{ draft: texts(""), unread: true, flush: 4 }],
    "the update flow's write": [],
    "the document's end": [{ draft: texts(""), unread: true, final: true }],
  };
  it.each(duringTake)("%s while the first take is in flight waits for its answer", async (name, during, after) => {
    mount();
    await settle();
    await act(async () => during());
    await pass(DRAFT_KEEP_MS);
    expect(saves).toHaveLength(0);
    expect(hands).toStrictEqual(handedDuringTake[name]);
    await answer(takes[0], null);
    expect(written()).toStrictEqual(after);
    expect(takes).toHaveLength(1);
  });
});

describe("writes in turn", () => {
  it("a failed write is tried again on its timer until it lands, then no more", async () => {
    mount();
    await settle();
    await answer(takes[0], null);
    await type("one");
    await refuse(saves[0]);
    // Not at once: the next try waits for its timer.
    expect(saves).toHaveLength(1);
    await pass(DRAFT_RETRY_MAX_MS);
    await refuse(saves[1]);
    await pass(DRAFT_RETRY_MAX_MS);
    await answer(saves[2], null);
    await pass(4 * DRAFT_RETRY_MAX_MS);
    expect(written()).toStrictEqual([{ draft: texts("one") }, { draft: texts("one") }, { draft: texts("one") }]);
  });

  it("at most one write waits behind the one in flight, and it writes the latest texts", async () => {
    mount();
    await settle();
    await answer(takes[0], null);
    await type("a");
    expect(saves).toHaveLength(1);
    // Three requests while the first write is in flight fold into one.
    await type("ab");
    const updateFlow = saveDraft();
    await type("abc");
    fake.emit("draft://write", { request: 9 });
    await settle();
    expect(saves).toHaveLength(1);
    await answer(saves[0], null);
    expect(written()).toStrictEqual([{ draft: texts("a") }, { draft: texts("abc"), flush: 9 }]);
    await answer(saves[1], null);
    await expect(updateFlow).resolves.toStrictEqual(texts("abc"));
    await pass(DRAFT_RETRY_MAX_MS);
    expect(saves).toHaveLength(2);
  });
});

describe("texts kept nowhere", () => {
  const shown = (text: string) => shownTexts().some((a) => a.includes(text));
  const anyTexts = () => [NO_ROOM, NO_KEYCHAIN, UNREAD].some(shown);

  it.each([
    ["for want of storage", NO_SPACE, NO_ROOM],
    ["with the keyring locked", LOCKED, NO_KEYCHAIN],
    ["refused as stale", { kind: "app", message: "the page wrote newer texts" }, null],
  ])("a write failing %s shows its notice; it stays while the retries fail so and goes once one lands", async (_name, failure, expected) => {
    mount();
    await settle();
    await answer(takes[0], null);
    await type("words");
    expect(anyTexts()).toBe(false);
    await refuse(saves[0], failure);
    expect(expected === null ? anyTexts() : shown(expected)).toBe(expected !== null);
    await pass(DRAFT_RETRY_MAX_MS);
    await refuse(saves[1], failure);
    expect(expected === null ? anyTexts() : shown(expected)).toBe(expected !== null);
    await pass(DRAFT_RETRY_MAX_MS);
    await answer(saves[2], null);
    expect(anyTexts()).toBe(false);
    expect(written()).toStrictEqual([{ draft: texts("words") }, { draft: texts("words") }, { draft: texts("words") }]);
  });

  it("writes the back-end holds for the keychain's key: the next write is not held back, the page says so once a second is held, and one that lands takes it away", async () => {
    mount();
    await settle();
    await answer(takes[0], null);
    await type("words");
    // Held at once, the first time: no notice (a keychain slow to answer
    // has the back-end write it a moment later).
    await answer(saves[0], { held: true } as unknown as null);
    expect(anyTexts()).toBe(false);
    await type("words more");
    expect(saves).toHaveLength(2);
    const updateFlow = saveDraft();
    await settle();
    await answer(saves[1], { held: true } as unknown as null);
    expect(shown(NO_KEYCHAIN)).toBe(true);
    // Whoever waits for a write waits for one that lands.
    await answer(saves[2], { held: true } as unknown as null);
    let settled = false;
    void updateFlow.then(() => (settled = true));
    await settle();
    expect(settled).toBe(false);
    await pass(DRAFT_RETRY_MAX_MS);
    await answer(saves[3], null);
    await expect(updateFlow).resolves.toStrictEqual(texts("words more"));
    expect(anyTexts()).toBe(false);
    expect(written()).toStrictEqual([
      { draft: texts("words") },
      { draft: texts("words more") },
      { draft: texts("words more") },
      { draft: texts("words more") },
    ]);
    await pass(DRAFT_RETRY_MAX_MS);
    expect(saves).toHaveLength(4);
  });

  it("a failure of another kind after one for want of storage: the latest write decides", async () => {
    mount();
    await settle();
    await answer(takes[0], null);
    await type("words");
    await refuse(saves[0], NO_SPACE);
    expect(shown(NO_ROOM)).toBe(true);
    await pass(DRAFT_RETRY_MAX_MS);
    await refuse(saves[1], LOCKED);
    expect(shown(NO_ROOM)).toBe(false);
    expect(shown(NO_KEYCHAIN)).toBe(true);
    await pass(DRAFT_RETRY_MAX_MS);
    await refuse(saves[2], { kind: "app", message: "the page wrote newer texts" });
    expect(anyTexts()).toBe(false);
    // The last write as the document goes counts like any other.
    window.dispatchEvent(new Event("pagehide"));
    await settle();
    await refuse(saves[3], NO_SPACE);
    expect(shown(NO_ROOM)).toBe(true);
  });

  it("while the first take waits, typed texts are handed over unread and said to be unsaved, blank ones are not", async () => {
    mount();
    await settle();
    await type("   ");
    expect(hands).toStrictEqual([{ draft: texts("   "), unread: true }]);
    expect(anyTexts()).toBe(false);
    await type("typed");
    await type("typed");
    expect(hands).toStrictEqual([
      { draft: texts("   "), unread: true },
      { draft: texts("typed"), unread: true },
    ]);
    expect(shown(UNREAD)).toBe(true);
    expect(saves).toHaveLength(0);
    // Once the take answers, the writes decide: a landed one takes it away.
    await answer(takes[0], { dictation: "old", speech: "" });
    expect(shown(UNREAD)).toBe(false);
    expect(written()).toStrictEqual([{ draft: texts("old typed") }]);
    await refuse(saves[0], NO_SPACE);
    expect(shown(NO_ROOM)).toBe(true);
  });

  // The back-end's answer to arguments it cannot read: a plain text, whatever the texts.
  const UNREADABLE =
    "invalid args `draft` for command `draft_save`: the arguments are not valid JSON: invalid string at line 1 column 20";
  const REFUSED = "Your texts in the fields could not be saved and will be lost when Talvio closes. Copy them elsewhere to keep them.";

  it("a write whose arguments the back-end cannot read shows the notice and is not tried again; the next change writes", async () => {
    mount();
    await settle();
    await answer(takes[0], null);
    await type("words");
    await refuse(saves[0], UNREADABLE);
    expect(shown(REFUSED)).toBe(true);
    expect(shown("Free up disk space")).toBe(false);
    await pass(4 * DRAFT_RETRY_MAX_MS);
    expect(saves).toHaveLength(1);
    await type("more words");
    await answer(saves[1], null);
    expect(anyTexts()).toBe(false);
    expect(written()).toStrictEqual([{ draft: texts("words") }, { draft: texts("more words") }]);
  });

  it("texts handed over unread that the back-end cannot read show the same notice", async () => {
    fake.on("draft_save", (args) => {
      hands.push(args);
      return Promise.reject(UNREADABLE);
    });
    mount();
    await settle();
    await type("typed");
    expect(hands).toStrictEqual([{ draft: texts("typed"), unread: true }]);
    expect(shown(REFUSED)).toBe(true);
    expect(shown(UNREAD)).toBe(false);
  });

  it("a take that cannot read the draft brings back what the back-end held beside its error", async () => {
    mount();
    await settle();
    await type("new");
    await refuse(takes[0], { kind: "app", code: "storage", message: "Input/output error", draft: texts("held", "spoken") });
    expect(dict.text).toBe("held new");
    expect(speechSet).toHaveBeenLastCalledWith("spoken");
    expect(shown("Your earlier text could not be restored.")).toBe(true);
    expect(written()).toStrictEqual([{ draft: texts("held new", "spoken") }]);
  });
});

describe("answered sends", () => {
  const pending5: SendSource = { kind: "pending", id: 5 };

  it("a transcript's send is confirmed only by a write that lands, and carried again after a failed one", async () => {
    mount();
    await settle();
    await answer(takes[0], null);
    await transcribe("hello");
    expect(dict.answered).toStrictEqual([pending5]);
    await pass(DRAFT_KEEP_MS);
    await refuse(saves[0], { kind: "app", code: "storage", message: "no space left on device" });
    expect(dict.answered).toStrictEqual([pending5]);
    await pass(DRAFT_RETRY_MAX_MS);
    await answer(saves[1], null);
    expect(written()).toStrictEqual([
      { draft: texts("hello"), answered: [pending5] },
      { draft: texts("hello"), answered: [pending5] },
    ]);
    expect(dict.answered).toStrictEqual([]);
    await pass(DRAFT_RETRY_MAX_MS);
    expect(saves).toHaveLength(2);
  });

  it.each([
    ["a blank transcript", "   ", ""],
    ["a transcript into a field already written", "", "kept"],
  ])("%s is still written, so its confirmation goes out", async (_name, transcript, before) => {
    mount();
    await settle();
    await answer(takes[0], null);
    if (before !== "") {
      await type(before);
      await answer(saves[0], null);
    }
    const earlier = saves.length;
    await transcribe(transcript);
    await pass(DRAFT_KEEP_MS);
    expect(written().slice(earlier)).toStrictEqual([{ draft: texts(before), answered: [pending5] }]);
  });

  it("a transcript that lands while a write is in flight is carried by the next write, not that one", async () => {
    mount();
    await settle();
    await answer(takes[0], null);
    await type("typed");
    await transcribe("more", 6);
    await answer(saves[0], null);
    expect(dict.answered).toStrictEqual([{ kind: "pending", id: 6 }]);
    await pass(DRAFT_KEEP_MS);
    await answer(saves[1], null);
    expect(written()).toStrictEqual([
      { draft: texts("typed") },
      { draft: texts("typed more"), answered: [{ kind: "pending", id: 6 }] },
    ]);
    expect(dict.answered).toStrictEqual([]);
  });

  it("a kept recording sent from History leaves the list once its text is written, not before", async () => {
    unsent = [{ id: "u-1", createdAt: 1, seconds: 3 }];
    fake.on("dictation_send", () => ({ kind: "transcribed", text: "from history" }));
    mount();
    await settle();
    await answer(takes[0], null);
    expect(dict.unsent.map((u) => u.id)).toStrictEqual(["u-1"]);
    await act(async () => dict.sendUnsent("u-1"));
    await settle();
    // The back-end still lists it until the write confirms it; it is not offered again.
    expect(dict.unsent).toStrictEqual([]);
    await pass(DRAFT_KEEP_MS);
    expect(written()).toStrictEqual([{ draft: texts("from history"), answered: [{ kind: "unsent", id: "u-1" }] }]);
    const listings = fake.callsOf("unsent_list").length;
    unsent = [];
    await answer(saves[0], null);
    expect(fake.callsOf("unsent_list").length).toBe(listings + 1);
    expect(dict.unsent).toStrictEqual([]);
  });
});

describe("ends", () => {
  it("the back-end's write request is answered at once with its number, unchanged texts and a pending back-off too", async () => {
    mount();
    await settle();
    await answer(takes[0], { dictation: "restored", speech: "" });
    fake.emit("draft://write", { request: 1 });
    await settle();
    await answer(saves[0], null);
    await type("restored more");
    await refuse(saves[1]);
    // The back-off of the failed write does not hold the request up.
    fake.emit("draft://write", { request: 2 });
    await settle();
    expect(written()).toStrictEqual([
      { draft: texts("restored"), flush: 1 },
      { draft: texts("restored more") },
      { draft: texts("restored more"), flush: 2 },
    ]);
  });

  it("the back-end's write request stays with the write until one lands: its retry and the last write answer it", async () => {
    // A failed write that answered request 3: its retry answers it.
    mount();
    await settle();
    await answer(takes[0], null);
    fake.emit("draft://write", { request: 3 });
    await settle();
    await refuse(saves[0]);
    await pass(DRAFT_RETRY_MAX_MS);
    expect(saves[1].args).toStrictEqual({ draft: texts(""), flush: 3 });
    // Failed again, with the document unloading before the retry's timer:
    // the last write answers it.
    await refuse(saves[1]);
    window.dispatchEvent(new Event("pagehide"));
    await settle();
    expect(saves[2].args).toStrictEqual({ draft: texts(""), final: true, flush: 3 });
  });

  it("a write request behind a take that fails is answered by the write after the next take", async () => {
    mount();
    await settle();
    await refuse(takes[0]);
    fake.emit("draft://write", { request: 6 });
    await settle();
    await refuse(takes[1]);
    await pass(DRAFT_RETRY_MAX_MS);
    await answer(takes[2], null);
    expect(written()).toStrictEqual([{ draft: texts(""), flush: 6 }]);
  });

  it.each([["pagehide"], ["beforeunload"]])(
    "%s makes one last write with final, at once, beside a write in flight, carrying the answered sends",
    async (first) => {
      mount();
      await settle();
      await answer(takes[0], null);
      await transcribe("last words");
      await pass(DRAFT_KEEP_MS);
      expect(saves).toHaveLength(1);
      await act(async () => dict.setText("last words typed"));
      window.dispatchEvent(new Event(first));
      window.dispatchEvent(new Event("pagehide"));
      window.dispatchEvent(new Event("beforeunload"));
      await settle();
      expect(written()).toStrictEqual([
        { draft: texts("last words"), answered: [{ kind: "pending", id: 5 }] },
        { draft: texts("last words typed"), answered: [{ kind: "pending", id: 5 }], final: true },
      ]);
    },
  );
});
