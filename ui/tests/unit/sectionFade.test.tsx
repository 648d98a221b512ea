// The fade between sections, against the two moments when a change of
// section used to leave a screen on for good (the title bar naming the new
// section, the main area showing another, whatever was chosen next): a
// screen that got its animation while it was already leaving was never told
// to leave, and the fade waited on it. That happened when a change was
// rendered together with the arrival of the fade's animation features
// (their chunk comes after the first render), and when it was rendered
// together with the moment the screen before had faded out.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { AppContextProvider } from "../../src/app/AppContext";
import { MainLayout } from "../../src/layout/MainLayout";
import { defaultAppInfo, defaultSettings } from "../support/records";
import { FakeBridge, uninstallBridge } from "../support/fakeBridge";

// The features' chunk arrives when the test lets it.
const chunk = vi.hoisted(() => {
  let open!: () => void;
  const arrived = new Promise<void>((ok) => (open = ok));
  return { arrived, open };
});
vi.mock("../../src/layout/motionFeatures", async () => {
  await chunk.arrived;
  const { domAnimation } = await import("motion/react");
  return { default: domAnimation };
});

let fake: FakeBridge;
beforeEach(() => {
  fake = new FakeBridge()
    .install()
    .on("ui_language_applied", () => null)
    .on("unsent_list", () => [])
    .on("audio_devices", () => [])
    .on("history_list", () => [])
    .on("draft_take", () => null)
    .on("recording_start", () => null);
});
afterEach(() => uninstallBridge());

const mount = () =>
  render(
    <AppContextProvider initialSettings={defaultSettings()} initialAppInfo={defaultAppInfo()}>
      <MainLayout />
    </AppContextProvider>,
  );
const sectionButton = (name: string) =>
  within(screen.getByRole("navigation", { name: "Sections" })).getByRole("button", { name });

const shown = () => ({
  section: document.querySelector("[data-section]")!.getAttribute("data-section"),
  dictation: document.querySelector("main textarea") !== null,
  history: screen.queryByRole("heading", { name: "History" }) !== null,
});

describe("the section fade", () => {
  it("a section change rendered with the arrival of the fade's features shows, and the next one fades", async () => {
    mount();
    fireEvent.click(sectionButton("History"));
    await vi.waitFor(() => expect(fake.listeners.get("dictation://toggle")?.size).toBe(1));
    // The shortcut brings Dictation forward, and the features arrive, both
    // before the page renders again (one act: one render, as on a busy
    // machine). The zero timeout is one turn of the event loop, after which
    // every callback of the chunk's arrival has run.
    await act(async () => {
      fake.emit("dictation://toggle");
      chunk.open();
      await import("../../src/layout/motionFeatures");
      await new Promise((turn) => setTimeout(turn, 0));
    });
    await vi.waitFor(() => expect(shown()).toEqual({ section: "dictation", dictation: true, history: false }));

    // From here on a change of section goes through the fade: the screen
    // leaving is still there right after the click, and then goes.
    fireEvent.click(sectionButton("History"));
    expect(shown()).toEqual({ section: "history", dictation: true, history: false });
    await vi.waitFor(() => expect(shown()).toEqual({ section: "history", dictation: false, history: true }));
  });

  it("a section chosen just as the screen before has faded out comes after the screen in between", async () => {
    chunk.open();
    mount();
    fireEvent.click(sectionButton("History"));
    await vi.waitFor(() => expect(shown()).toEqual({ section: "history", dictation: false, history: true }));
    await vi.waitFor(() => expect(fake.listeners.get("dictation://toggle")?.size).toBe(1));
    // Settings is chosen; once the history screen has faded out, and before
    // the page renders again, the shortcut brings Dictation forward (one
    // act: the screen's removal and the change in one render).
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Settings" }));
      const leaving = document.querySelector("main > *") as HTMLElement;
      await vi.waitFor(() => expect(leaving.style.opacity).toBe("0"));
      await new Promise((frame) => requestAnimationFrame(frame));
      fake.emit("dictation://toggle");
    });
    await vi.waitFor(() => {
      expect(shown()).toEqual({ section: "dictation", dictation: true, history: false });
      expect(document.querySelector("main [data-pane]")).toBeNull();
    });
  });

  // What waits for a section (a user, a test) waits for its screen in place:
  // the one fading out may hold the same controls.
  it("the screen fading out is marked as leaving until it has gone; the one in place is not", async () => {
    chunk.open();
    mount();
    const screens = () =>
      [...document.querySelectorAll<HTMLElement>("main [data-screen]")].map((el) => [el.dataset.screen, el.hasAttribute("data-leaving")]);
    expect(screens()).toEqual([["dictation", false]]);
    fireEvent.click(sectionButton("History"));
    await vi.waitFor(() => expect(screens()).toEqual([["history", false]]));
    fireEvent.click(sectionButton("Dictation"));
    expect(screens()).toEqual([["history", true]]);
    await vi.waitFor(() => expect(screens()).toEqual([["dictation", false]]));
  });
});
