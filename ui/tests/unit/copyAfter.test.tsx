import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, renderHook } from "@testing-library/react";
import type { ReactNode } from "react";
import { AppContextProvider, useApp } from "../../src/app/AppContext";
import { COPIED_FEEDBACK_MS, CopyAfterProvider, useCopyAfter } from "../../src/dictation/copyAfter";
import { DictationProvider, useDictation } from "../../src/dictation/DictationProvider";
import type { CopyAfter } from "../../src/ipc/types";
import { defaultAppInfo, defaultSettings } from "../support/records";
import { FakeBridge, uninstallBridge } from "../support/fakeBridge";

let fake: FakeBridge;
beforeEach(() => {
  fake = new FakeBridge().install();
  fake
    .on("ui_language_applied", () => null)
    .on("unsent_list", () => [])
    .on("recording_start", () => null)
    .on("recording_stop", () => ({ id: 1, seconds: 2 }))
    .on("settings_set", (a) => a.settings)
    .on("dictation_send", () => ({ kind: "transcribed", text: "Hello there" }));
});
afterEach(() => {
  uninstallBridge();
  vi.useRealTimers();
});

function mount(copyAfter: CopyAfter) {
  const settings = defaultSettings({ dictation: { ...defaultSettings().dictation, copyAfter } });
  const wrapper = ({ children }: { children: ReactNode }) => (
    <AppContextProvider initialSettings={settings} initialAppInfo={defaultAppInfo()}>
      <DictationProvider>
        <CopyAfterProvider>{children}</CopyAfterProvider>
      </DictationProvider>
    </AppContextProvider>
  );
  const view = renderHook(() => ({ copy: useCopyAfter(), d: useDictation(), app: useApp() }), { wrapper });
  return () => view.result.current;
}

const settle = async () => {
  for (let i = 0; i < 6; i++) await act(async () => {});
};

async function dictate(get: ReturnType<typeof mount>) {
  act(() => get().d.toggle());
  await settle();
  act(() => get().d.toggle());
  await settle();
}

describe("copy after dictation", () => {
  it.each([
    ["dictation", ["Hello there"]],
    ["field", ["Note: Hello there"]],
    ["off", []],
  ] as const)("mode %s copies %j", async (mode, expected) => {
    const get = mount(mode);
    await settle();
    act(() => get().d.setText("Note:"));
    await dictate(get);
    expect(get().d.text).toBe("Note: Hello there");
    expect(fake.clipboard).toStrictEqual(expected);
    expect(get().copy.copied).toBe(mode !== "off");
  });

  it("a switch from off copies only the next transcript", async () => {
    const get = mount("off");
    await settle();
    await dictate(get);
    await act(async () => get().app.updateSettings({ dictation: { ...get().app.settings.dictation, copyAfter: "dictation" } }));
    await settle();
    expect(fake.clipboard).toStrictEqual([]);
    await dictate(get);
    expect(fake.clipboard).toStrictEqual(["Hello there"]);
  });

  it("the feedback ends a fixed time after the first success, not the second", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const get = mount("dictation");
    await settle();
    await dictate(get);
    expect(get().copy.copied).toBe(true);
    await act(async () => vi.advanceTimersByTime(1000));
    await dictate(get);
    expect(fake.clipboard).toHaveLength(2);
    await act(async () => vi.advanceTimersByTime(COPIED_FEEDBACK_MS - 1000 - 1));
    expect(get().copy.copied).toBe(true);
    await act(async () => vi.advanceTimersByTime(1));
    expect(get().copy.copied).toBe(false);
  });

  it("a failed copy shows its error until the next recording starts", async () => {
    fake.api.clipboard.writeText = () => Promise.reject("clipboard refused");
    const get = mount("dictation");
    await settle();
    await dictate(get);
    expect(get().copy.error).toStrictEqual({ kind: "app", message: "clipboard refused" });
    expect(get().copy.copied).toBe(false);
    expect(get().d.text).toBe("Hello there");
    act(() => get().d.toggle());
    await settle();
    expect(get().copy.error).toBeNull();
  });

  it("useCopyAfter fails outside its provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() => renderHook(() => useCopyAfter())).toThrow("useCopyAfter must be used inside <CopyAfterProvider>");
  });
});
