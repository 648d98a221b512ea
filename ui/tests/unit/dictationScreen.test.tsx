import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { AppContextProvider } from "../../src/app/AppContext";
import { CopyAfterProvider } from "../../src/dictation/copyAfter";
import { DictationProvider, useDictation } from "../../src/dictation/DictationProvider";
import { SummaryProvider } from "../../src/dictation/summary";
import { DictationScreen } from "../../src/screens/DictationScreen";
import { UpdateHoldProvider } from "../../src/updates/holds";
import { defaultAppInfo, defaultSettings } from "../support/records";
import { FakeBridge, uninstallBridge } from "../support/fakeBridge";

let fake: FakeBridge;
beforeEach(() => {
  fake = new FakeBridge().install();
  let id = 1;
  fake
    .on("ui_language_applied", () => null)
    .on("unsent_list", () => [])
    .on("audio_devices", () => [])
    .on("recording_start", () => null)
    .on("recording_stop", () => ({ id: id++, seconds: 2 }))
    .on("ai_summary", () => null)
    .on("dictation_discard", () => null)
    .on("dictation_send", () => ({ kind: "transcribed", text: "there" }));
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

function mount(props: { takeFocus?: boolean } = {}) {
  const onShowHistory = vi.fn();
  render(
    <AppContextProvider initialSettings={defaultSettings()} initialAppInfo={defaultAppInfo({ shortcutLabel: "Ctrl+D" })}>
      <DictationProvider>
        <UpdateHoldProvider>
          <SummaryProvider>
            <CopyAfterProvider>
              <Grab />
              <DictationScreen onShowHistory={onShowHistory} {...props} />
            </CopyAfterProvider>
          </SummaryProvider>
        </UpdateHoldProvider>
      </DictationProvider>
    </AppContextProvider>,
  );
  return { onShowHistory, field: () => screen.getByRole("textbox", { name: "Dictated text" }) as HTMLTextAreaElement };
}

async function dictate() {
  await act(async () => dict.toggle());
  await settle();
  await act(async () => dict.toggle());
  await settle();
}

describe("DictationScreen", () => {
  it("a transcript lands at the caret and the caret stands behind it; typing keeps its own caret", async () => {
    const { field } = mount();
    await settle();
    expect(field().placeholder).toContain("or Ctrl+D and speak");
    fireEvent.change(field(), { target: { value: "Hello world" } });
    field().setSelectionRange(5, 5);
    fireEvent.select(field());
    await dictate();
    expect(field().value).toBe("Hello there world");
    expect([field().selectionStart, field().selectionEnd]).toStrictEqual([11, 11]);
    field().setSelectionRange(2, 2);
    fireEvent.change(field(), { target: { value: "Hello there world!" } });
    expect(field().value).toBe("Hello there world!");
  });

  it("round buttons follow the text and the phase", async () => {
    mount();
    await settle();
    const state = (name: string) => screen.getByRole("button", { name }).getAttribute("aria-disabled");
    expect([state("Clear"), state("Copy text"), state("Open file"), state("AI actions")]).toStrictEqual(["true", "true", "false", "false"]);
    act(() => dict.setText("x"));
    expect([state("Clear"), state("Copy text")]).toStrictEqual(["false", "false"]);
    await act(async () => dict.toggle());
    await settle();
    expect(state("Open file")).toBe("true");
  });

  it("copy: Copied on success, the general sentence on failure", async () => {
    mount();
    await settle();
    act(() => dict.setText(" two words "));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copy text" })));
    expect(fake.clipboard).toStrictEqual([" two words "]);
    expect(screen.getByRole("button", { name: "Copied" })).toBeTruthy();
    fake.api.clipboard.writeText = () => Promise.reject("clipboard refused");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copied" })));
    expect(screen.getByText("Something went wrong: clipboard refused")).toBeTruthy();
  });

  it("the message line: the clear error comes first; Dismiss clears everything and returns focus to the field", async () => {
    fake.on("history_add", () => Promise.reject({ kind: "history", message: "m", code: "locked" }));
    fake.on("dictation_send", () => ({ kind: "transcribed", text: "   " }));
    const { field } = mount();
    await settle();
    await dictate();
    expect(screen.getByText("No words were recognised in the recording.")).toBeTruthy();
    act(() => dict.setText("keep me"));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Clear" })));
    await settle();
    expect(screen.getByText(/^The history cannot be opened/)).toBeTruthy();
    expect(field().value).toBe("keep me");
    const dismiss = screen.getByRole("button", { name: "Dismiss" });
    dismiss.focus();
    fireEvent.click(dismiss);
    expect(screen.queryByRole("button", { name: "Dismiss" })).toBeNull();
    expect(document.activeElement).toBe(field());
  });

  it("waiting recordings: Send again only when idle; Discard from the keyboard moves focus to the next one", async () => {
    fake.on("dictation_send", (a) =>
      Promise.reject({ kind: "dictation", message: "m", code: "network", pending: (a.source as { id: number }).id }),
    );
    mount();
    await settle();
    await dictate();
    await dictate();
    const discards = screen.getAllByRole("button", { name: "Discard" });
    expect(discards).toHaveLength(2);
    expect(screen.getAllByRole("group").map((g) => g.querySelector("legend")!.textContent)).toStrictEqual(["Recording 1", "Recording 2"]);
    expect(screen.getByText(/^The service could not be reached\. Check your connection\. The recording is waiting\./)).toBeTruthy();
    discards[0].focus();
    await act(async () => fireEvent.click(discards[0]));
    await settle();
    const left = screen.getAllByRole("button", { name: "Discard" });
    expect(left).toHaveLength(1);
    expect(document.activeElement).toBe(left[0]);
    await act(async () => dict.toggle());
    await settle();
    expect(screen.getByRole("button", { name: "Send again" }).getAttribute("aria-disabled")).toBe("true");
  });

  it("the unsent link counts kept recordings and shows History", async () => {
    fake.on("unsent_list", () => [{ id: "u1", createdAt: 1, seconds: 1 }]);
    const { onShowHistory } = mount();
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "1 recording not sent yet" }));
    expect(onShowHistory).toHaveBeenCalledTimes(1);
  });

  it("takes the focus when asked and nothing else holds it", async () => {
    const { field } = mount({ takeFocus: true });
    await settle();
    expect(document.activeElement).toBe(field());
  });
});
