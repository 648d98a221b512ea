import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { AppContextProvider, useApp } from "../../src/app/AppContext";
import { DictationProvider, useDictation } from "../../src/dictation/DictationProvider";
import { LiveTranscript, MicrophonePicker, RecordButton } from "../../src/dictation/RecordButton";
import { formatElapsed, pickActiveDevice, ringSpread } from "../../src/dictation/recordParts";
import type { InputDevice, Settings } from "../../src/ipc/types";
import { defaultAppInfo, defaultSettings } from "../support/records";
import { deferred, FakeBridge, uninstallBridge } from "../support/fakeBridge";

const MIC: InputDevice = { id: "usb", name: "USB Mic", isDefault: false };
const BUILTIN: InputDevice = { id: "builtin", name: "Built-in", isDefault: true };

describe("record helpers", () => {
  it.each([
    [0, 3],
    [0.5, 9],
    [1, 15],
    [0.125, 5],
  ])("ring spread at level %d is %d px", (level, px) => expect(ringSpread(level)).toBe(px));

  it.each([
    [0, "0:00"],
    [999, "0:00"],
    [59_900, "0:59"],
    [59_999, "0:59"],
    [60_000, "1:00"],
    [3_725_000, "62:05"],
  ])("%d ms reads %s", (ms, text) => expect(formatElapsed(ms)).toBe(text));

  it("pickActiveDevice: the stored device when listed, else the default, else none", () => {
    expect(pickActiveDevice([BUILTIN, MIC], "usb")).toBe(MIC);
    expect(pickActiveDevice([BUILTIN, MIC], "gone")).toBe(BUILTIN);
    expect(pickActiveDevice([BUILTIN, MIC], null)).toBe(BUILTIN);
    expect(pickActiveDevice([MIC], "gone")).toBeUndefined();
    expect(pickActiveDevice([], null)).toBeUndefined();
  });
});

let fake: FakeBridge;
beforeEach(() => {
  fake = new FakeBridge().install();
  fake
    .on("ui_language_applied", () => null)
    .on("unsent_list", () => [])
    .on("audio_devices", () => [BUILTIN, MIC])
    .on("settings_set", (a) => a.settings);
});
afterEach(() => uninstallBridge());

const settle = async () => {
  for (let i = 0; i < 6; i++) await act(async () => {});
};

let app: ReturnType<typeof useApp>;
let dict: ReturnType<typeof useDictation>;
function Grab() {
  app = useApp();
  dict = useDictation();
  return null;
}

function mount(settings: Settings = defaultSettings(), ui = <RecordButton />) {
  return render(
    <AppContextProvider initialSettings={settings} initialAppInfo={defaultAppInfo({ shortcutLabel: "Ctrl+D" })}>
      <DictationProvider>
        <Grab />
        {ui}
        <LiveTranscript />
      </DictationProvider>
    </AppContextProvider>,
  );
}

const withDevice = (inputDevice: string | null, inputDeviceName: string | null) =>
  defaultSettings({ dictation: { ...defaultSettings().dictation, inputDevice, inputDeviceName } });

describe("RecordButton", () => {
  it("labels, tooltip, ring and meter follow the phase", async () => {
    const started = deferred<null>();
    fake.on("recording_start", () => started.promise);
    mount();
    await settle();
    const b = screen.getByRole("button", { name: "Record" });
    expect(b.title).toBe("Record (Ctrl+D)");
    fireEvent.click(b);
    expect(b.getAttribute("aria-label")).toBe("Starting…");
    expect(b.getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(b); // busy: does nothing, the stop is not requested
    await act(async () => started.resolve(null));
    await settle();
    expect(b.getAttribute("aria-label")).toBe("Stop");
    expect(b.style.boxShadow).toBe("0 0 0 3px var(--recording-22)");
    act(() => fake.emit("recording://level", 0.125));
    expect(b.style.boxShadow).toBe("0 0 0 5px var(--recording-22)");
    expect((screen.getByRole("meter", { hidden: true }) as HTMLMeterElement).value).toBe(0.125);
    expect(screen.getByText("0:00")).toBeTruthy();
    expect(fake.callsOf("recording_stop")).toHaveLength(0);
  });

  it("the picker's focus goes to the button once recording runs, and back when a start fails", async () => {
    fake.on("recording_start", () => null);
    mount();
    await settle();
    const select = screen.getByRole("combobox", { name: "Microphone" });
    select.focus();
    await act(async () => fake.emit("dictation://toggle"));
    await settle();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Stop" }));

    fake.on("recording_stop", () => Promise.reject("x"));
    await act(async () => dict.toggle());
    await settle();
    fake.on("recording_start", () => Promise.reject({ kind: "audio", message: "busy", code: "busy" }));
    select.focus();
    await act(async () => fake.emit("dictation://toggle"));
    await settle();
    expect(document.activeElement).toBe(select);
  });
});

describe("MicrophonePicker", () => {
  const options = () => (screen.getAllByRole("option", { hidden: true }) as HTMLOptionElement[]).map((o) => [o.value, o.textContent]);
  const pill = (c: HTMLElement) => c.querySelector(".mic-chip span")!.textContent;

  it("an unplugged stored device: the pill names the default, the select shows it as not connected", async () => {
    fake.on("audio_devices", () => [BUILTIN]);
    const view = mount(withDevice("usb", "USB Mic"), <MicrophonePicker idle />);
    await settle();
    expect(pill(view.container)).toBe("Built-in");
    expect(options()).toStrictEqual([
      ["", "System default (Built-in)"],
      ["usb", "USB Mic, not connected"],
      ["builtin", "Built-in"],
    ]);
    expect((screen.getByRole("combobox") as HTMLSelectElement).value).toBe("usb");
    expect(fake.callsOf("settings_set")).toHaveLength(0);
  });

  it.each([
    ["USB Mic", "USB Mic"],
    [null, "Chosen microphone"],
  ])("the list cannot be loaded, stored name %j", async (name, entry) => {
    fake.on("audio_devices", () => Promise.reject("no sound server"));
    const view = mount(withDevice("usb", name), <MicrophonePicker idle />);
    await settle();
    expect(pill(view.container)).toBe("Microphone");
    expect(options()).toStrictEqual([
      ["", "System default"],
      ["usb", entry],
    ]);
  });

  it("no input device at all reads No microphone", async () => {
    fake.on("audio_devices", () => []);
    const view = mount(defaultSettings(), <MicrophonePicker idle />);
    await settle();
    expect(pill(view.container)).toBe("No microphone");
    expect(options()).toStrictEqual([["", "System default"]]);
  });

  it("a renamed stored device is stored once", async () => {
    fake.on("audio_devices", () => [BUILTIN, { ...MIC, name: "USB Mic (2)" }]);
    fake.on("settings_set", () => Promise.reject("refused"));
    mount(withDevice("usb", "USB Mic"), <MicrophonePicker idle />);
    await settle();
    act(() => window.dispatchEvent(new Event("focus")));
    await settle();
    const writes = fake.callsOf("settings_set");
    expect(writes).toHaveLength(1);
    expect((writes[0].args.settings as Settings).dictation.inputDeviceName).toBe("USB Mic (2)");
  });

  it("choosing stores id and name; System default stores null for both", async () => {
    mount(defaultSettings(), <MicrophonePicker idle />);
    await settle();
    const select = screen.getByRole("combobox");
    await act(async () => fireEvent.change(select, { target: { value: "usb" } }));
    expect([app.settings.dictation.inputDevice, app.settings.dictation.inputDeviceName]).toStrictEqual(["usb", "USB Mic"]);
    await act(async () => fireEvent.change(select, { target: { value: "" } }));
    expect([app.settings.dictation.inputDevice, app.settings.dictation.inputDeviceName]).toStrictEqual([null, null]);
  });

  it("a window not shown yet lists nothing until it shows", async () => {
    const visibility = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    try {
      const view = mount(defaultSettings(), <MicrophonePicker idle />);
      await settle();
      expect(fake.callsOf("audio_devices")).toHaveLength(0);
      expect(pill(view.container)).toBe("Microphone");
      visibility.mockReturnValue("visible");
      act(() => document.dispatchEvent(new Event("visibilitychange")));
      await settle();
      expect(fake.callsOf("audio_devices")).toHaveLength(1);
      expect(pill(view.container)).toBe("Built-in");
    } finally {
      visibility.mockRestore();
    }
  });

  it("of two overlapping requests only the newer answer counts", async () => {
    const first = deferred<InputDevice[]>();
    const second = deferred<InputDevice[]>();
    const answers = [first, second];
    fake.on("audio_devices", () => answers.shift()!.promise);
    const view = mount(defaultSettings(), <MicrophonePicker idle />);
    await settle();
    fireEvent.pointerEnter(view.container.querySelector(".mic-chip")!);
    await act(async () => second.resolve([MIC]));
    await act(async () => first.resolve([BUILTIN]));
    expect(options()).toStrictEqual([
      ["", "System default"],
      ["usb", "USB Mic"],
    ]);
  });
});

describe("LiveTranscript", () => {
  it("shows the live text of the running recording only", async () => {
    fake.on("recording_start", () => null).on("recording_stop", () => ({ id: 1, seconds: 1, liveText: "final" }));
    mount(defaultSettings(), <></>);
    await settle();
    act(() => fake.emit("live://partial", "too early"));
    expect(screen.queryByRole("region", { name: "Live transcript" })).toBeNull();
    await act(async () => dict.toggle());
    await settle();
    act(() => fake.emit("live://partial", "hello so"));
    expect(screen.getByRole("region", { name: "Live transcript" }).textContent).toBe("hello so");
    await act(async () => dict.toggle());
    await settle();
    expect(screen.queryByRole("region", { name: "Live transcript" })).toBeNull();
    vi.spyOn(Date, "now").mockReturnValue(Date.now() + 5000);
    await act(async () => dict.toggle());
    await settle();
    expect(screen.queryByRole("region", { name: "Live transcript" })).toBeNull(); // a new recording never shows the old text
  });
});
