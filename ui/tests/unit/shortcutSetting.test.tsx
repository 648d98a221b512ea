import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, screen } from "@testing-library/react";
import { ShortcutSetting } from "../../src/settings/ShortcutSetting";
import { defaultAppInfo, defaultSettings } from "../support/records";
import { uninstallBridge, type FakeBridge } from "../support/fakeBridge";
import { mountBlock, settingsBridge, settle } from "./settingsHarness";

let fake: FakeBridge;
let stored: string | null;
beforeEach(() => {
  stored = null;
  fake = settingsBridge();
  fake
    .on("shortcut_set", (a) => {
      const acc = a.accelerator as string | null;
      if (acc === "KeyD") return Promise.reject({ kind: "shortcut", message: "needs a modifier", code: "shortcutNeedsModifier" });
      stored = acc;
      return defaultAppInfo({ shortcutLabel: acc === null ? "Ctrl+D" : acc.replaceAll("Control", "Ctrl").replace("Key", "") });
    })
    .on("settings_get", () => defaultSettings({ dictation: { ...defaultSettings().dictation, shortcut: stored } }))
    .on("app_info", () => defaultAppInfo());
});
afterEach(() => uninstallBridge());

const shortcutButton = () => screen.getByRole("button", { name: /^Change shortcut|^Press the new key/ });
const sent = () => fake.callsOf("shortcut_set").map((c) => c.args.accelerator);

async function startRecording() {
  const b = shortcutButton();
  await act(async () => fireEvent.click(b));
  expect(document.activeElement).toBe(b);
  expect(b.getAttribute("aria-label")).toBe("Press the new key combination. Escape cancels.");
  expect(b.textContent).toBe("Press keys …");
  return b;
}

describe("ShortcutSetting", () => {
  it("shows the label in force; no Reset while the default is in force; a taken shortcut reads as an error", () => {
    mountBlock(<ShortcutSetting />, defaultSettings(), defaultAppInfo({ shortcutLabel: "Ctrl+D", shortcutRegistered: false }));
    expect(shortcutButton().getAttribute("aria-label")).toBe("Change shortcut, now Ctrl+D");
    expect(screen.queryByText("Reset")).toBeNull();
    const hint = screen.getByText(/could not be registered/);
    expect(hint.textContent).toBe("Ctrl+D could not be registered; another app probably uses it. Choose a different shortcut.");
    expect(hint.className).toContain("text-error");
  });

  it("holding Ctrl and Shift first, then D, sends Control+Shift+KeyD; modifiers alone keep recording", async () => {
    mountBlock(<ShortcutSetting />);
    const b = await startRecording();
    fireEvent.keyDown(b, { key: "Shift", code: "ShiftLeft", shiftKey: true });
    fireEvent.keyDown(b, { key: "Control", code: "ControlLeft", ctrlKey: true, shiftKey: true });
    expect(sent()).toStrictEqual([]);
    expect(b.textContent).toBe("Press keys …");
    await act(async () => fireEvent.keyDown(b, { key: "D", code: "KeyD", ctrlKey: true, shiftKey: true }));
    await settle();
    expect(sent()).toStrictEqual(["Control+Shift+KeyD"]);
    expect(b.getAttribute("aria-label")).toBe("Change shortcut, now Ctrl+Shift+D");
    expect(screen.getByText("New shortcut saved.")).toBeTruthy();
    expect(screen.getByText("Reset")).toBeTruthy();
  });

  it.each([
    ["Escape alone ends without a call", { key: "Escape", code: "Escape" }, []],
    ["Shift+Escape is sent", { key: "Escape", code: "Escape", shiftKey: true }, ["Shift+Escape"]],
    ["Ctrl+Tab is sent", { key: "Tab", code: "Tab", ctrlKey: true }, ["Control+Tab"]],
    ["F9 alone is sent", { key: "F9", code: "F9" }, ["F9"]],
  ])("%s", async (_, press, expected) => {
    mountBlock(<ShortcutSetting />);
    const b = await startRecording();
    let cancelled = false;
    await act(async () => {
      cancelled = !fireEvent.keyDown(b, press);
    });
    await settle();
    expect(cancelled).toBe(true);
    expect(sent()).toStrictEqual(expected);
    expect(b.textContent).not.toBe("Press keys …");
  });

  it("the Enter that started recording, held down, is not recorded; a fresh Enter is", async () => {
    mountBlock(<ShortcutSetting />);
    const b = await startRecording();
    let cancelled = false;
    await act(async () => {
      for (let i = 0; i < 3; i++) cancelled = !fireEvent.keyDown(b, { key: "Enter", code: "Enter", repeat: true });
    });
    await settle();
    // Cancelled, so the repeats do not click the button off again either.
    expect(cancelled).toBe(true);
    expect(sent()).toStrictEqual([]);
    expect(b.textContent).toBe("Press keys …");
    await act(async () => fireEvent.keyDown(b, { key: "Enter", code: "Enter" }));
    await settle();
    expect(sent()).toStrictEqual(["Enter"]);
  });

  it("Tab without Ctrl, Alt or Meta ends recording and keeps its default action", async () => {
    mountBlock(<ShortcutSetting />);
    const b = await startRecording();
    const kept = fireEvent.keyDown(b, { key: "Tab", code: "Tab", shiftKey: true });
    expect(kept).toBe(true);
    await settle();
    expect(sent()).toStrictEqual([]);
    expect(b.textContent).not.toBe("Press keys …");
  });

  it("losing the focus ends recording without a call; a second click ends it too", async () => {
    mountBlock(<ShortcutSetting />);
    const b = await startRecording();
    await act(async () => b.blur());
    expect(b.textContent).not.toBe("Press keys …");
    await startRecording();
    await act(async () => fireEvent.click(b));
    expect(b.textContent).not.toBe("Press keys …");
    expect(sent()).toStrictEqual([]);
  });

  it("a plain D goes to the back-end; its refusal is shown and the next click clears it", async () => {
    mountBlock(<ShortcutSetting />);
    const b = await startRecording();
    await act(async () => fireEvent.keyDown(b, { key: "d", code: "KeyD" }));
    await settle();
    expect(sent()).toStrictEqual(["KeyD"]);
    expect(screen.getByRole("alert").textContent).toBe(
      "Add a modifier key: ⌘ on a Mac, otherwise Ctrl or the Windows key. Without one, only a function key works.",
    );
    await act(async () => fireEvent.click(b));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("while saving, clicks and key presses are ignored", async () => {
    let answer!: (v: unknown) => void;
    fake.on("shortcut_set", () => new Promise((r) => (answer = r)));
    mountBlock(<ShortcutSetting />);
    const b = await startRecording();
    await act(async () => fireEvent.keyDown(b, { key: "F8", code: "F8" }));
    expect(b.getAttribute("aria-disabled")).toBe("true");
    await act(async () => fireEvent.click(b));
    fireEvent.keyDown(b, { key: "F7", code: "F7" });
    expect(b.textContent).not.toBe("Press keys …");
    expect(sent()).toStrictEqual(["F8"]);
    stored = "F8";
    await act(async () => answer(defaultAppInfo({ shortcutLabel: "F8" })));
    await settle();
    expect(b.getAttribute("aria-disabled")).toBe("false");
  });

  it("Reset saves the default, removes itself and leaves the focus on the shortcut button", async () => {
    stored = "Control+KeyK";
    mountBlock(
      <ShortcutSetting />,
      defaultSettings({ dictation: { ...defaultSettings().dictation, shortcut: "Control+KeyK" } }),
      defaultAppInfo({ shortcutLabel: "Ctrl+K" }),
    );
    const reset = screen.getByText("Reset");
    reset.focus();
    await act(async () => fireEvent.click(reset));
    await settle();
    expect(sent()).toStrictEqual([null]);
    expect(screen.queryByText("Reset")).toBeNull();
    expect(document.activeElement).toBe(shortcutButton());
    expect(shortcutButton().textContent).toBe("Ctrl+D");
    expect(screen.getByText("New shortcut saved.").getAttribute("aria-live")).toBe("polite");
  });
});
