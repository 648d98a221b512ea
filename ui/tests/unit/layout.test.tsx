import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { AppContextProvider, useApp } from "../../src/app/AppContext";
import { MainLayout } from "../../src/layout/MainLayout";
import { settingsShortcutLabel } from "../../src/layout/sections";
import type { AppInfo } from "../../src/ipc/types";
import { defaultAppInfo, defaultSettings } from "../support/records";
import { FakeBridge, uninstallBridge } from "../support/fakeBridge";

let fake: FakeBridge;
beforeEach(() => {
  fake = new FakeBridge().install();
  fake.on("ui_language_applied", () => null).on("window_hide", () => null).on("unsent_list", () => []).on("audio_devices", () => []).on("history_list", () => []).on("draft_take", () => null);
});
afterEach(() => uninstallBridge());

let ctx: ReturnType<typeof useApp>;
function Grab() {
  ctx = useApp();
  return null;
}

function mount(appInfo: Partial<AppInfo> = {}) {
  return render(
    <AppContextProvider initialSettings={defaultSettings()} initialAppInfo={defaultAppInfo(appInfo)}>
      <Grab />
      <MainLayout />
    </AppContextProvider>,
  );
}

const column = () => document.querySelector("[data-section]")!;
const sectionIs = async (s: string) => {
  await vi.waitFor(() => expect(column().getAttribute("data-section")).toBe(s));
  const screenOf = s === "settings" ? "[data-pane]" : s === "dictation" ? "textarea" : s === "history" ? "section" : ".read-button";
  await vi.waitFor(() => {
    expect(document.querySelectorAll("main > *").length).toBe(1);
    expect(document.querySelector(`main ${screenOf}`)).not.toBeNull();
  });
};

describe("MainLayout", () => {
  it("starts on Dictation and switches sections from the navigation", async () => {
    mount();
    const nav = screen.getByRole("navigation", { name: "Sections" });
    expect(within(nav).getByRole("button", { name: "Dictation" }).getAttribute("aria-current")).toBe("page");
    fireEvent.click(within(nav).getByRole("button", { name: "History" }));
    await sectionIs("history");
    expect(within(nav).getByRole("button", { name: "History" }).getAttribute("aria-current")).toBe("page");
    expect(within(nav).getByRole("button", { name: "Dictation" }).getAttribute("aria-current")).toBeNull();
    expect(within(nav).getByRole("button", { name: "Settings" }).title).toBe(`Settings (${settingsShortcutLabel(navigator.userAgent)})`);
  });

  it("the global shortcut brings Dictation forward from Settings and toggles the recording", async () => {
    fake.on("unsent_list", () => []).on("recording_start", () => null);
    mount();
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    await sectionIs("settings");
    await act(async () => fake.emit("dictation://toggle"));
    await sectionIs("dictation");
    expect(fake.callsOf("recording_start")).toHaveLength(1);
  });

  it("Ctrl+comma in a text field opens Settings and inserts nothing; again it changes nothing", async () => {
    mount();
    const field = document.createElement("textarea");
    document.body.append(field);
    field.focus();
    const press = () => {
      const ev = new KeyboardEvent("keydown", { key: ",", ctrlKey: true, shiftKey: true, bubbles: true, cancelable: true });
      act(() => void field.dispatchEvent(ev));
      return ev.defaultPrevented;
    };
    expect(press()).toBe(true);
    await sectionIs("settings");
    fireEvent.click(screen.getByRole("button", { name: "Keys" }));
    expect(press()).toBe(true);
    expect(screen.getByRole("button", { name: "Keys" }).getAttribute("aria-current")).toBe("page");
    const meta = new KeyboardEvent("keydown", { key: ",", metaKey: true, bubbles: true, cancelable: true });
    act(() => void window.dispatchEvent(meta));
    expect(meta.defaultPrevented).toBe(true);
  });

  it("comes back to the pane last chosen in this run", async () => {
    mount();
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    await sectionIs("settings");
    const panes = screen.getByRole("navigation", { name: "Settings panes" });
    expect(within(panes).getAllByRole("button").map((b) => b.getAttribute("aria-label"))).toStrictEqual([
      "General", "Dictation", "AI", "Read aloud", "Keys", "Privacy",
    ]);
    expect(within(panes).getByRole("button", { name: "General" }).getAttribute("aria-current")).toBe("page");
    fireEvent.click(within(panes).getByRole("button", { name: "Keys" }));
    const sections = screen.getByRole("navigation", { name: "Sections" });
    fireEvent.click(within(sections).getByRole("button", { name: "Read aloud" }));
    await sectionIs("speech");
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    await sectionIs("settings");
    expect(screen.getByRole("button", { name: "Keys" }).getAttribute("aria-current")).toBe("page");
  });

  it("shows a failed settings save at the top of whichever pane is shown", async () => {
    fake.on("settings_set", () => Promise.reject({ kind: "settings", message: "could not write <settings.json>" }));
    mount();
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    await sectionIs("settings");
    await act(async () => ctx.updateSettings({ theme: "dark" }));
    expect(screen.getByRole("alert").textContent).toBe("Could not save the settings: could not write <settings.json>");
    fireEvent.click(screen.getByRole("button", { name: "Privacy" }));
    expect(screen.getByRole("alert").textContent).toContain("Could not save the settings");
  });

  it("a reading and its text outlive a visit to another section", async () => {
    fake.on("speech_read", () => new Promise(() => {}));
    mount();
    const nav = screen.getByRole("navigation", { name: "Sections" });
    fireEvent.click(within(nav).getByRole("button", { name: "Read aloud" }));
    await sectionIs("speech");
    fireEvent.change(screen.getByRole("textbox", { name: "Text to read aloud" }), { target: { value: "Long text" } });
    await act(async () => fireEvent.click(document.querySelector(".read-button")!));
    await act(async () => fake.emit("speech://progress", { part: 2, parts: 4 }));
    fireEvent.click(within(nav).getByRole("button", { name: "History" }));
    await sectionIs("history");
    fireEvent.click(within(nav).getByRole("button", { name: "Read aloud" }));
    await sectionIs("speech");
    expect((screen.getByRole("textbox", { name: "Text to read aloud" }) as HTMLTextAreaElement).value).toBe("Long text");
    expect(screen.getByText("Reading, part 2 of 4…")).toBeTruthy();
    expect(document.querySelector(".read-button")!.getAttribute("aria-label")).toBe("Stop");
  });

  it("draws its own window buttons; Hide to tray asks the back-end", async () => {
    const view = mount();
    expect(view.container.querySelector("header img")).not.toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Hide to tray" }));
    await vi.waitFor(() => expect(fake.callsOf("window_hide")).toHaveLength(1));
    expect(screen.getByRole("button", { name: "Minimize" }).title).toBe("Minimize");
  });

  it("with the system's own window controls: no logo and no window buttons", () => {
    const view = mount({ nativeWindowControls: true });
    expect(view.container.querySelector("header img")).toBeNull();
    expect(screen.queryByRole("button", { name: "Minimize" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Hide to tray" })).toBeNull();
    expect(view.container.querySelector("header")!.className).toContain("pl-[76px]");
  });
});

describe("SettingsRecoveredNotice", () => {
  it("shows the path unchanged and selectable, and stays dismissed across sections", async () => {
    const path = `C:\\Users\\a&b\\"x"\\<settings>.json.bad`;
    mount({ settingsRecoveredFrom: path });
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toBe(`Your settings file could not be read. It was set aside as ${path}, and the defaults apply.`);
    expect(alert.querySelector("[data-selectable]")).not.toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "History" }));
    await sectionIs("history");
    fireEvent.click(screen.getByRole("button", { name: "Dictation" }));
    await sectionIs("dictation");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([null, ""])("shows nothing for %j", (from) => {
    mount({ settingsRecoveredFrom: from });
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("StorageNotice", () => {
  const TEXTS = "Your texts in the fields could not be saved and will be lost when Talvio closes. Free up disk space or check the data folder.";
  const RECORDINGS = "Some recordings could not be saved and will be lost when Talvio closes. Free up disk space or check the data folder.";
  const NO_SPACE = { kind: "app", code: "storage", message: "no space left on device" };

  it("tells in one notice, on every section, that texts and recordings are kept nowhere, until they are kept again", async () => {
    fake
      .on("unsent_list", () => [{ id: "u", createdAt: 1700000000, seconds: 2, held: true }])
      .on("draft_save", () => Promise.reject(NO_SPACE));
    mount();
    await vi.waitFor(() => expect(fake.listenerCount("draft://write")).toBe(1));
    await act(async () => fake.emit("draft://write", { request: 1 }));
    await vi.waitFor(() => expect(screen.getByRole("alert").textContent).toBe(TEXTS + RECORDINGS));
    for (const [name, section] of [["Read aloud", "speech"], ["History", "history"], ["Settings", "settings"], ["Dictation", "dictation"]]) {
      fireEvent.click(within(screen.getByRole("navigation", { name: "Sections" })).getByRole("button", { name }));
      await sectionIs(section);
      expect(screen.getByRole("alert").textContent).toBe(TEXTS + RECORDINGS);
    }
    fake.on("draft_save", () => null);
    await act(async () => fake.emit("draft://write", { request: 2 }));
    await vi.waitFor(() => expect(screen.getByRole("alert").textContent).toBe(RECORDINGS));
    fake.on("unsent_list", () => []);
    await act(async () => fake.emit("unsent://changed"));
    await vi.waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });
});

describe("settings shortcut label", () => {
  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "⌘,"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "Ctrl+,"],
    ["Mozilla/5.0 (X11; Linux x86_64)", "Ctrl+,"],
  ])("%s gives %s", (ua, label) => {
    expect(settingsShortcutLabel(ua)).toBe(label);
  });
});
