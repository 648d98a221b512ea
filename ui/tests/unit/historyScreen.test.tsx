import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { AppContextProvider } from "../../src/app/AppContext";
import { DictationProvider, useDictation } from "../../src/dictation/DictationProvider";
import type { HistoryEntry, Settings, UnsentRecording } from "../../src/ipc/types";
import { HistoryScreen } from "../../src/screens/HistoryScreen";
import { DraftRestore } from "../../src/updates/DraftRestore";
import { defaultAppInfo, defaultSettings } from "../support/records";
import { FakeBridge, uninstallBridge } from "../support/fakeBridge";

let fake: FakeBridge;
let history: HistoryEntry[];
let unsent: UnsentRecording[];
beforeEach(() => {
  history = [
    { id: 2, text: "second\ntext", createdAt: 1700000100 },
    { id: 1, text: "first", createdAt: 1700000000 },
  ];
  unsent = [];
  fake = new FakeBridge().install();
  fake
    .on("ui_language_applied", () => null)
    .on("unsent_list", () => unsent)
    .on("history_list", () => history)
    .on("draft_take", () => null)
    .on("history_delete", (a) => {
      history = history.filter((e) => e.id !== a.id);
      return null;
    })
    .on("history_clear", () => {
      history = [];
      return null;
    });
});
afterEach(() => uninstallBridge());

const settle = async () => {
  for (let i = 0; i < 6; i++) await act(async () => {});
};

let dict: ReturnType<typeof useDictation>;
function Grab() {
  dict = useDictation();
  return null;
}

function mount(settings: Settings = defaultSettings(), takeFocus = false, notices = false) {
  const onRestore = vi.fn();
  render(
    <AppContextProvider initialSettings={settings} initialAppInfo={defaultAppInfo()}>
      <DictationProvider>
        <Grab />
        {notices && <DraftRestore />}
        <HistoryScreen onRestore={onRestore} takeFocus={takeFocus} />
      </DictationProvider>
    </AppContextProvider>,
  );
  return { onRestore };
}

const card = (name: string) => screen.getByRole("region", { name });

describe("HistoryScreen", () => {
  it("empty history: the empty text, no clear row, no alert; no kept recordings: no Not sent card", async () => {
    history = [];
    mount(defaultSettings(), true);
    await settle();
    expect(within(card("History")).getByText(/^Nothing here yet/)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Clear history" })).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByRole("region", { name: "Not sent" })).toBeNull();
    expect(document.activeElement?.textContent).toBe("History");
  });

  it("Use puts exactly the entry's text into the field and shows Dictation; the history stays", async () => {
    const { onRestore } = mount(defaultSettings({ historyEnabled: false }));
    await settle();
    expect(screen.getByText(/^Keeping the history is switched off/)).toBeTruthy();
    act(() => dict.setText("something else"));
    fireEvent.click(screen.getAllByRole("button", { name: "Use" })[0]);
    expect(dict.text).toBe("second\ntext");
    expect(onRestore).toHaveBeenCalledTimes(1);
    expect(fake.calls.filter((c) => c.command.startsWith("history_") && c.command !== "history_list")).toHaveLength(0);
  });

  it("Delete from the keyboard moves the focus to Delete of the next entry", async () => {
    mount();
    await settle();
    const del = screen.getAllByRole("button", { name: "Delete" })[0];
    del.focus();
    await act(async () => fireEvent.click(del));
    await settle();
    expect(screen.getAllByRole("listitem")).toHaveLength(1);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Delete" }));
  });

  it("locked history: alert, no entries, Clear offered; confirming clears and the empty text shows", async () => {
    fake.on("history_list", () => (history.length ? Promise.reject({ kind: "history", message: "m", code: "locked" }) : []));
    mount();
    await settle();
    expect(screen.getByRole("alert").textContent).toMatch(/^The history cannot be opened/);
    const clear = screen.getByRole("button", { name: "Clear history" });
    clear.focus();
    fireEvent.click(clear);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Cancel" }));
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Clear history" }));
    fireEvent.click(screen.getByRole("button", { name: "Clear history" }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Delete all entries" })));
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText(/^Nothing here yet/)).toBeTruthy();
    expect(document.activeElement?.textContent).toBe("History");
  });

  it("a failing delete reloads, then shows the operation's error", async () => {
    fake.on("history_delete", () => Promise.reject({ kind: "history", message: "m", code: "storage", detail: "disk full" }));
    mount();
    await settle();
    await act(async () => fireEvent.click(screen.getAllByRole("button", { name: "Delete" })[0]));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Could not read or write the data: disk full");
    expect(screen.getAllByRole("listitem")).toHaveLength(2);
  });
});

describe("UnsentList", () => {
  it("rounds seconds, confirms deletion on one row at a time, and sends only when idle", async () => {
    unsent = [
      { id: "a", createdAt: 1700000000, seconds: 0.4 },
      { id: "b", createdAt: 1700000050, seconds: 2.5 },
    ];
    fake.on("unsent_delete", (a) => {
      unsent = unsent.filter((u) => u.id !== a.id);
      return null;
    });
    fake.on("recording_start", () => null);
    mount();
    await settle();
    const rows = within(card("Not sent")).getAllByRole("listitem");
    expect(rows.map((r) => r.textContent?.match(/\d+ s/)?.[0])).toStrictEqual(["0 s", "3 s"]);
    fireEvent.click(within(rows[0]).getByRole("button", { name: "Delete" }));
    fireEvent.click(within(rows[1]).getByRole("button", { name: "Delete" }));
    expect(within(rows[0]).queryByRole("button", { name: "Really delete" })).toBeNull();
    await act(async () => fireEvent.click(within(rows[1]).getByRole("button", { name: "Really delete" })));
    await settle();
    expect(fake.callsOf("unsent_delete")[0].args).toStrictEqual({ id: "b" });
    await act(async () => dict.toggle());
    await settle();
    const send = screen.getByRole("button", { name: "Send" });
    expect(send.getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(send);
    expect(fake.callsOf("dictation_send")).toHaveLength(0);
  });

  const kept = { id: "a", createdAt: 1700000000, seconds: 2 };
  const held = { id: "b", createdAt: 1700000050, seconds: 5, held: true };
  it.each([
    ["one of them held in memory", () => [kept, held]],
    [
      "a folder that could not be listed",
      () => Promise.reject({ kind: "unsent", message: "Permission denied", code: "storage", recordings: [kept, held] }),
    ],
  ])("with %s: the recordings are listed as kept ones and the notice shows; a clean list hides it", async (_name, list) => {
    fake.on("unsent_list", list);
    mount(defaultSettings(), false, true);
    await settle();
    const rows = within(card("Not sent")).getAllByRole("listitem");
    expect(rows.map((r) => r.textContent?.match(/\d+ s/)?.[0])).toStrictEqual(["2 s", "5 s"]);
    for (const row of rows) expect(within(row).getAllByRole("button").map((b) => b.textContent)).toStrictEqual(["Send", "Delete"]);
    const notice = () => screen.queryAllByRole("alert").find((a) => a.textContent?.includes("will be lost when Talvio closes"));
    expect(notice()?.textContent).toBe(
      "Some recordings could not be saved and will be lost when Talvio closes. Free up disk space or check the data folder.",
    );
    unsent = [kept];
    fake.on("unsent_list", () => unsent);
    await act(async () => fake.emit("unsent://changed"));
    await settle();
    expect(within(card("Not sent")).getAllByRole("listitem")).toHaveLength(1);
    expect(notice()).toBeUndefined();
  });
});
