// The section fade's animation features come in a chunk of their own, after
// the page's first render. A section change rendered together with their
// arrival used to leave the old screen on for good: it got its animation
// while it was already leaving, was never told to leave, and the fade
// waited on it (the title bar naming the new section, the main area showing
// the old one, whatever was chosen next).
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

const shown = () => ({
  section: document.querySelector("[data-section]")!.getAttribute("data-section"),
  dictation: document.querySelector("main textarea") !== null,
  history: screen.queryByRole("heading", { name: "History" }) !== null,
});

describe("the section fade", () => {
  it("a section change rendered with the arrival of the fade's features shows, and the next one fades", async () => {
    render(
      <AppContextProvider initialSettings={defaultSettings()} initialAppInfo={defaultAppInfo()}>
        <MainLayout />
      </AppContextProvider>,
    );
    const nav = screen.getByRole("navigation", { name: "Sections" });
    fireEvent.click(within(nav).getByRole("button", { name: "History" }));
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
    fireEvent.click(within(nav).getByRole("button", { name: "History" }));
    expect(shown()).toEqual({ section: "history", dictation: true, history: false });
    await vi.waitFor(() => expect(shown()).toEqual({ section: "history", dictation: false, history: true }));
  });
});
