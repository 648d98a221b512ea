// What the back-end hears of the fields between two writes: each change
// says at once that the fields hold texts it has not got (draft_changed,
// once per write, no texts), and a write follows that carries it. Texts too
// large for a draft are refused for good: not tried again, and said so.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen } from "@testing-library/react";
import { AppContextProvider } from "../../src/app/AppContext";
import { DictationProvider, useDictation } from "../../src/dictation/DictationProvider";
import type { Draft } from "../../src/ipc/types";
import { DRAFT_KEEP_MS, DraftRestore } from "../../src/updates/DraftRestore";
import { DRAFT_RETRY_MAX_MS } from "../../src/updates/draftWriter";
import { UpdateSpeechLink } from "../../src/updates/speechLink";
import { defaultAppInfo, defaultSettings } from "../support/records";
import { deferred, FakeBridge, uninstallBridge, type Deferred } from "../support/fakeBridge";

let fake: FakeBridge;
let dict: ReturnType<typeof useDictation>;
let saves: (Deferred<null> & { args: Record<string, unknown> })[];

function Grab() {
  dict = useDictation();
  return null;
}

function mount() {
  return render(
    <AppContextProvider initialSettings={defaultSettings()} initialAppInfo={defaultAppInfo()}>
      <DictationProvider>
        <UpdateSpeechLink value={{ phase: "idle", consentNeeded: false, text: "", setText: () => undefined }}>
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
const edit = async (text: string) => {
  await act(async () => dict.setText(text));
  await settle();
};
// The draft calls in the order they were made, a write as its texts.
const drafts = () =>
  fake.calls
    .filter((c) => c.command === "draft_changed" || c.command === "draft_save")
    .map((c) => (c.command === "draft_changed" ? "changed" : (c.args.draft as Draft).dictation));
const TOO_LARGE = { kind: "app", code: "draftTooLarge", message: "the texts are larger than a draft can hold: 70000000 bytes, at most 67108864" };

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  saves = [];
  fake = new FakeBridge().install();
  fake
    .on("ui_language_applied", () => null)
    .on("unsent_list", () => [])
    .on("draft_take", () => null)
    .on("draft_changed", () => null)
    .on("draft_save", (args) => {
      const call = { args, ...deferred<null>() };
      saves.push(call);
      return call.promise;
    });
});
afterEach(() => {
  uninstallBridge();
  vi.useRealTimers();
});

describe("the note of a change", () => {
  it("goes at once, once per write; a change while a write is in flight is told again", async () => {
    mount();
    await settle();
    await edit("a");
    // Before the write's pause has passed.
    expect(drafts()).toStrictEqual(["changed"]);
    await edit("ab");
    expect(drafts()).toStrictEqual(["changed"]);
    await pass(DRAFT_KEEP_MS);
    expect(drafts()).toStrictEqual(["changed", "ab"]);
    // The write in flight read its texts before this change.
    await edit("abc");
    expect(drafts()).toStrictEqual(["changed", "ab", "changed"]);
    await act(async () => saves[0].resolve(null));
    await pass(DRAFT_KEEP_MS);
    expect(drafts()).toStrictEqual(["changed", "ab", "changed", "abc"]);
  });

  it("is followed by a write even when the fields came back to the texts written", async () => {
    mount();
    await settle();
    await edit("kept");
    await pass(DRAFT_KEEP_MS);
    await act(async () => saves[0].resolve(null));
    await settle();
    await edit("kept and more");
    await edit("kept");
    await pass(DRAFT_KEEP_MS);
    // The back-end counts the change as unwritten until a write after it lands.
    expect(drafts()).toStrictEqual(["changed", "kept", "changed", "kept"]);
  });
});

describe("a write refused as too large for a draft", () => {
  it("is not tried again, and the notice says the texts are too large, not that the disk is full", async () => {
    mount();
    await settle();
    await edit("huge");
    await pass(DRAFT_KEEP_MS);
    await act(async () => saves[0].reject(TOO_LARGE));
    await settle();
    await pass(DRAFT_RETRY_MAX_MS * 3);
    expect(saves).toHaveLength(1);
    const notice = screen.getByRole("alert").textContent ?? "";
    expect(notice).toContain("Your texts in the fields are too large to be saved (more than 64 MB together)");
    expect(notice).not.toContain("Free up disk space");

    // A shorter text is written again, and takes the notice away.
    await edit("short");
    await pass(DRAFT_KEEP_MS);
    expect(saves).toHaveLength(2);
    await act(async () => saves[1].resolve(null));
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
