import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { AppContextProvider } from "../../src/app/AppContext";
import { DictationProvider, useDictation } from "../../src/dictation/DictationProvider";
import type { Draft, Settings } from "../../src/ipc/types";
import { UpdatesSetting } from "../../src/settings/UpdatesLine";
import { DRAFT_KEEP_MS, DRAFT_MAX_WAIT_MS, DraftRestore } from "../../src/updates/DraftRestore";
import { UpdateHoldProvider, useUpdateHold } from "../../src/updates/holds";
import { UpdateSpeechLink } from "../../src/updates/speechLink";
import { UpdateCoordinator } from "../../src/updates/UpdateCoordinator";
import { isUpdateDue, UPDATE_DUE_POLL_MS, useUpdates } from "../../src/updates/UpdatesProvider";
import { defaultAppInfo, defaultSettings } from "../support/records";
import { deferred, FakeBridge, uninstallBridge, type Deferred } from "../support/fakeBridge";

const NOW = 1_800_000_000;

describe("isUpdateDue", () => {
  it.each([
    [null, true],
    [NOW + 5, true],
    [NOW - 86_399, false],
    [NOW - 86_400, true],
  ])("last check %s → %s", (last, due) => expect(isUpdateDue(last, NOW)).toBe(due));
});

let fake: FakeBridge;
let dict: ReturnType<typeof useDictation>;
let setHold: (on: boolean) => void = () => {};
let speechText = "";
const speechSet = vi.fn((t: string) => {
  speechText = t;
});

function Grab() {
  dict = useDictation();
  useUpdates();
  return null;
}

function Holder({ on }: { on: boolean }) {
  useUpdateHold(on);
  return null;
}

function HoldSwitch() {
  const [on, set] = useState(holdOn);
  setHold = set;
  return <Holder on={on} />;
}
let holdOn = false;

function mount(settings: Partial<Settings> = {}, speechPhase = "idle") {
  return render(
    <AppContextProvider initialSettings={defaultSettings(settings)} initialAppInfo={defaultAppInfo()}>
      <DictationProvider>
        <UpdateHoldProvider>
          <UpdateSpeechLink value={{ phase: speechPhase, consentNeeded: false, text: speechText, setText: speechSet }}>
            <Grab />
            <HoldSwitch />
            <DraftRestore />
            <UpdatesSetting version="1.0.1" />
            <UpdateCoordinator />
          </UpdateSpeechLink>
        </UpdateHoldProvider>
      </DictationProvider>
    </AppContextProvider>,
  );
}

const settle = async () => {
  for (let i = 0; i < 8; i++) await act(async () => {});
};
const statusLine = () => screen.getByTestId("update-status").textContent;

// A shell updater offering `version`; every step can be held back.
function offer(version = "1.0.2") {
  fake
    .onOperation("updater.check", () => ({ rid: 1, version, currentVersion: "1.0.1", date: "", body: "", rawJson: {} }))
    .onOperation("updater.download", () => 2)
    .onOperation("updater.install", () => null)
    .onOperation("resources.close", () => null);
}

let saved: Settings[] = [];
let drafts: Draft[] = [];
beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  vi.setSystemTime(NOW * 1000);
  saved = [];
  drafts = [];
  speechText = "";
  holdOn = false;
  speechSet.mockClear();
  fake = new FakeBridge().install();
  fake
    .on("ui_language_applied", () => null)
    .on("unsent_list", () => [])
    .on("recording_start", () => null)
    .on("settings_set", (a) => {
      saved.push(a.settings as Settings);
      return a.settings;
    })
    .on("window_mark_restart", () => null)
    .on("window_unmark_restart", () => null)
    .on("draft_save", (a) => {
      // Texts handed over before the take answered are held, not written.
      if (a.unread === true) return { held: true };
      drafts.push(a.draft as Draft);
      return null;
    })
    .on("draft_take", () => null);
});
afterEach(() => {
  uninstallBridge();
  vi.useRealTimers();
});

describe("checks", () => {
  it("checks silently at start when due, records the time, downloads and waits ready", async () => {
    offer();
    // A key was pressed just now, so the ready update waits.
    mount({ lastUpdateCheck: null });
    fireEvent.keyDown(window, { key: "a" });
    await settle();
    expect(fake.operationsOf("updater.check")[0].args).toMatchObject({ timeout: 30_000 });
    expect(fake.operationsOf("updater.download")[0].args).toMatchObject({ rid: 1, timeout: 1_800_000 });
    expect(saved.at(-1)?.lastUpdateCheck).toBe(NOW);
    expect(statusLine()).toBe(
      "Version 1.0.2 is downloaded and installs as soon as nothing is running. Talvio then restarts briefly.",
    );
    expect(fake.operationsOf("updater.install")).toHaveLength(0);
  });

  it("a check less than a day old waits for the hourly poll that finds it due", async () => {
    fake.onOperation("updater.check", () => null);
    mount({ lastUpdateCheck: NOW - 86_400 + 1800 });
    await settle();
    expect(fake.operationsOf("updater.check")).toHaveLength(0);
    await act(async () => vi.advanceTimersByTime(UPDATE_DUE_POLL_MS));
    await settle();
    expect(fake.operationsOf("updater.check")).toHaveLength(1);
    // Silent and nothing found: the status line stays empty.
    expect(statusLine()).toBe("");
  });

  it("the user's check shows its progress and failures; a silent one that finds nothing leaves them", async () => {
    fake.onOperation("updater.check", () => {
      throw "no network";
    });
    mount({ lastUpdateCheck: NOW });
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await settle();
    expect(statusLine()).toBe("Could not check for updates: no network");
    expect(saved).toHaveLength(0);

    fake.onOperation("updater.check", () => null);
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await settle();
    expect(statusLine()).toBe("You have the latest version.");
    vi.setSystemTime((NOW + 86_400) * 1000);
    await act(async () => vi.advanceTimersByTime(UPDATE_DUE_POLL_MS));
    await settle();
    expect(fake.operationsOf("updater.check")).toHaveLength(3);
    expect(statusLine()).toBe("You have the latest version.");
  });

  it("a failed download shows the updater's reason and releases the update", async () => {
    offer();
    const reason =
      "The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.";
    fake.onOperation("updater.download", () => {
      throw reason;
    });
    mount();
    await settle();
    expect(statusLine()).toContain("Could not install the update.");
    expect(statusLine()).toContain(reason);
    expect(fake.operationsOf("resources.close").map((o) => o.args.rid)).toStrictEqual([1]);
  });
  it("a user's check overlapping the silent one downloads once and closes the spare update", async () => {
    // Each check finds the update as a handle of its own; the time write of
    // the first is held, so the user's check finds the update meanwhile too.
    let rid = 0;
    fake
      .onOperation("updater.check", () => ({ rid: ++rid * 10, version: "1.0.2", currentVersion: "1.0.1", date: "", body: "", rawJson: {} }))
      .onOperation("updater.download", (a) => (a.rid as number) + 1)
      .onOperation("resources.close", () => null);
    const firstWrite = deferred<null>();
    let writes = 0;
    fake.on("settings_set", async (a) => {
      if (++writes === 1) await firstWrite.promise;
      saved.push(a.settings as Settings);
      return a.settings;
    });
    mount({ lastUpdateCheck: null });
    fireEvent.keyDown(window, { key: "a" });
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await settle();
    expect(fake.operationsOf("updater.check")).toHaveLength(2);
    firstWrite.resolve(null);
    await settle();
    expect(fake.operationsOf("updater.download").map((o) => o.args.rid)).toStrictEqual([10]);
    expect(fake.operationsOf("resources.close").map((o) => o.args.rid)).toStrictEqual([20]);
    expect(statusLine()).toContain("Version 1.0.2 is downloaded");
  });
});

describe("the coordinator", () => {
  it("a hold keeps a ready update waiting until it ends", async () => {
    offer();
    holdOn = true;
    mount();
    await settle();
    await act(async () => vi.advanceTimersByTime(61_000));
    await settle();
    expect(statusLine()).toContain("Version 1.0.2 is downloaded");
    expect(fake.operationsOf("updater.install")).toHaveLength(0);
    await act(async () => setHold(false));
    await settle();
    expect(fake.operationsOf("updater.install")).toHaveLength(1);
  });

  it.each([
    ["a key press", () => fireEvent.keyDown(document.body, { key: "x" })],
    ["a pointer press", () => fireEvent.pointerDown(document.body)],
  ])("%s keeps a ready update waiting; 60 s after the last press it installs", async (_name, press) => {
    offer();
    mount();
    act(() => press());
    await settle();
    const installs = () => fake.operationsOf("updater.install").length;
    await act(async () => vi.advanceTimersByTime(30_000));
    act(() => press());
    await act(async () => vi.advanceTimersByTime(59_000));
    await settle();
    expect(installs()).toBe(0);
    await act(async () => vi.advanceTimersByTime(1_000));
    await settle();
    expect(installs()).toBe(1);
  });

  it("a running read-aloud keeps it waiting", async () => {
    offer();
    mount({}, "playing");
    await settle();
    expect(fake.operationsOf("updater.check")).toHaveLength(1);
    expect(fake.operationsOf("updater.install")).toHaveLength(0);
  });

  it("installs while idle with the texts saved, unmarks (the draft keeps the texts), then marks and saves again and restarts", async () => {
    offer();
    speechText = "read me";
    mount();
    await act(async () => dict.setText("my words"));
    await settle();
    expect(fake.operationsOf("updater.install")).toHaveLength(1);
    expect(fake.relaunches).toBe(1);
    const order = fake.calls.map((c) => c.command).filter((c) => c.startsWith("window_") || c === "draft_save");
    expect(order).toStrictEqual([
      "window_mark_restart", "draft_save", "window_unmark_restart", "draft_save",
      "window_mark_restart", "draft_save",
    ]);
    expect(fake.callsOf("window_mark_restart")[0].args).toStrictEqual({ version: "1.0.2" });
    // The undo leaves the draft in step with the fields, as the keeper does.
    expect(drafts).toStrictEqual([
      { dictation: "my words", speech: "read me" },
      { dictation: "my words", speech: "read me" },
      { dictation: "my words", speech: "read me" },
    ]);
  });

  it("typing between the draft save and the re-check saves again", async () => {
    offer();
    mount();
    const firstGate = deferred<null>();
    let firstSave: Deferred<null> | null = firstGate;
    fake.on("draft_save", (a) => {
      // Texts handed over before the take answered are held, not written.
      if (a.unread === true) return { held: true };
      drafts.push(a.draft as Draft);
      const gate = firstSave;
      firstSave = null;
      return gate ? gate.promise : null;
    });
    await act(async () => dict.setText("one"));
    await settle();
    expect(drafts).toStrictEqual([{ dictation: "one", speech: "" }]);
    // Typed by script (not a key press), so the page stays idle.
    await act(async () => dict.setText("one two"));
    await act(async () => firstGate.resolve(null));
    await settle();
    expect(drafts.slice(0, 2)).toStrictEqual([
      { dictation: "one", speech: "" },
      { dictation: "one two", speech: "" },
    ]);
  });

  it("the undo is awaited before the status changes, so a late empty draft cannot delete the saved texts", async () => {
    offer();
    const unmark = deferred<null>();
    let first = true;
    fake.on("window_unmark_restart", () => {
      if (!first) return null;
      first = false;
      return unmark.promise;
    });
    mount();
    await act(async () => dict.setText("keep"));
    await settle();
    expect(fake.operationsOf("updater.install")).toHaveLength(1);
    expect(statusLine()).toBe("Installing…");
    expect(fake.relaunches).toBe(0);
    await act(async () => unmark.resolve(null));
    await settle();
    expect(fake.relaunches).toBe(1);
    // The last draft saved before the restart holds the text.
    expect(drafts.at(-1)).toStrictEqual({ dictation: "keep", speech: "" });
  });

  it.each([
    ["the installation", "updater.install", "Update.install called before Update.download", "Could not install the update."],
    ["the restart", "process.relaunch", "could not start the program", "Version 1.0.2 is installed and runs from the next start."],
  ])("a failure of %s is shown with its reason and the marks are undone", async (_n, op, reason, shown) => {
    offer();
    fake.onOperation(op, () => {
      throw reason;
    });
    mount();
    await settle();
    expect(statusLine()).toContain(shown);
    expect(statusLine()).toContain(reason);
    expect(fake.calls.at(-1)?.command).toMatch(/window_unmark_restart|draft_save/);
    expect(drafts.at(-1)).toStrictEqual({ dictation: "", speech: "" });
  });
});

describe("DraftRestore", () => {
  it("puts the saved texts in front of what the fields hold, once", async () => {
    fake.on("draft_take", () => ({ dictation: "before", speech: "spoken" }));
    speechText = "later";
    mount({ lastUpdateCheck: NOW });
    await settle();
    expect(dict.text).toBe("before");
    expect(speechSet).toHaveBeenCalledWith("spoken later");
    expect(fake.callsOf("draft_take")).toHaveLength(1);
  });

  it("an empty saved text leaves its field alone", async () => {
    fake.on("draft_take", () => ({ dictation: "", speech: "spoken" }));
    mount({ lastUpdateCheck: NOW });
    await settle();
    expect(dict.text).toBe("");
    expect(speechSet).toHaveBeenCalledWith("spoken");
  });

  it("keeps the draft in step with the fields once it was taken, a short while after each change", async () => {
    const take = deferred<Draft | null>();
    fake.on("draft_take", () => take.promise);
    mount({ lastUpdateCheck: NOW });
    await settle();
    // Typed before the draft was taken: nothing is written over it yet.
    await act(async () => dict.setText("early"));
    await act(async () => vi.advanceTimersByTime(DRAFT_KEEP_MS));
    expect(drafts).toStrictEqual([]);
    await act(async () => take.resolve({ dictation: "kept", speech: "" }));
    await settle();
    expect(dict.text).toBe("kept early");
    // What was typed before the draft arrived joins it on disk at once.
    await act(async () => vi.advanceTimersByTime(0));
    await settle();
    expect(drafts).toStrictEqual([{ dictation: "kept early", speech: "" }]);
    // Changes close together make one write; an unchanged text none.
    await act(async () => dict.setText("a"));
    await act(async () => vi.advanceTimersByTime(DRAFT_KEEP_MS / 2));
    await act(async () => dict.setText("ab"));
    await act(async () => vi.advanceTimersByTime(DRAFT_KEEP_MS));
    await settle();
    await act(async () => dict.setText("ab"));
    await act(async () => vi.advanceTimersByTime(DRAFT_KEEP_MS));
    await settle();
    // Emptied fields leave an empty draft (the back-end then deletes it).
    await act(async () => dict.setText(""));
    await act(async () => vi.advanceTimersByTime(DRAFT_KEEP_MS));
    await settle();
    expect(drafts).toStrictEqual([
      { dictation: "kept early", speech: "" },
      { dictation: "ab", speech: "" },
      { dictation: "", speech: "" },
    ]);
  });

  it("a taken draft that the fields already show is not written again", async () => {
    fake.on("draft_take", () => ({ dictation: "as it was", speech: "" }));
    mount({ lastUpdateCheck: NOW });
    await settle();
    expect(dict.text).toBe("as it was");
    await act(async () => vi.advanceTimersByTime(DRAFT_MAX_WAIT_MS));
    await settle();
    expect(drafts).toStrictEqual([]);
  });

  it("texts that keep changing are written at least once a second", async () => {
    mount({ lastUpdateCheck: NOW });
    await settle();
    let text = "";
    // A key every 250 ms: never the 300 ms of quiet a write waits for.
    for (let i = 0; i < 8; i++) {
      text += "k";
      await act(async () => dict.setText(text));
      await act(async () => vi.advanceTimersByTime(250));
    }
    await settle();
    expect(drafts.map((d) => d.dictation)).toStrictEqual(["kkkk", "kkkkkkkk"]);
  });

  it("a failed write is tried again with the next change; a draft that could not be taken is asked for again before the first write", async () => {
    let refuse = true;
    fake.on("draft_save", (a) => {
      // Texts handed over before the take answered are held, not written.
      if (a.unread === true) return { held: true };
      drafts.push(a.draft as Draft);
      if (refuse) throw { kind: "app", code: "keychain", message: "the credential store refused" };
      return null;
    });
    const view = mount({ lastUpdateCheck: NOW });
    await settle();
    await act(async () => dict.setText("one"));
    await act(async () => vi.advanceTimersByTime(DRAFT_KEEP_MS));
    await settle();
    refuse = false;
    await act(async () => dict.setText("one"));
    await act(async () => dict.setText("one two"));
    await act(async () => vi.advanceTimersByTime(DRAFT_KEEP_MS));
    await settle();
    expect(drafts).toStrictEqual([
      { dictation: "one", speech: "" },
      { dictation: "one two", speech: "" },
    ]);
    view.unmount();

    // The keyring was locked at the take and opens later: the stored draft
    // comes back in front of the new text before anything is written.
    drafts = [];
    let locked = true;
    fake.on("draft_take", () => {
      if (locked) throw { kind: "app", code: "keychain", message: "the credential store refused" };
      return { dictation: "from before", speech: "" };
    });
    mount({ lastUpdateCheck: NOW });
    await settle();
    await act(async () => dict.setText("new"));
    locked = false;
    await act(async () => vi.advanceTimersByTime(DRAFT_KEEP_MS));
    await settle();
    await act(async () => vi.advanceTimersByTime(0));
    await settle();
    expect(dict.text).toBe("from before new");
    expect(drafts).toStrictEqual([{ dictation: "from before new", speech: "" }]);
    // Restored after all: the notice that it could not be goes.
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("a draft that cannot be taken shows the notice until it is dismissed", async () => {
    fake.on("draft_take", () => {
      throw { kind: "draft", message: "sealed file damaged" };
    });
    mount({ lastUpdateCheck: NOW });
    await settle();
    expect(screen.getByRole("alert").textContent).toContain("Your earlier text could not be restored.");
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
