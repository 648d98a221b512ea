// The page without the section fade, when the chunk of its animation
// features cannot be loaded: the sections still change, and each screen
// that comes is shown, not left transparent for want of the animation that
// would have brought it in.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, within } from "@testing-library/react";
import { AppContextProvider } from "../../src/app/AppContext";
import { MainLayout } from "../../src/layout/MainLayout";
import { defaultAppInfo, defaultSettings } from "../support/records";
import { FakeBridge, uninstallBridge } from "../support/fakeBridge";

vi.mock("../../src/layout/motionFeatures", () => {
  throw new Error("Failed to fetch dynamically imported module");
});

beforeEach(() => {
  new FakeBridge()
    .install()
    .on("ui_language_applied", () => null)
    .on("unsent_list", () => [])
    .on("audio_devices", () => [])
    .on("history_list", () => [])
    .on("draft_take", () => null);
});
afterEach(() => uninstallBridge());

const sectionButton = (name: string) =>
  within(screen.getByRole("navigation", { name: "Sections" })).getByRole("button", { name });
const screens = () =>
  [...document.querySelectorAll<HTMLElement>("main > *")].map((el) => [el.dataset.screen, el.style.opacity || "1"]);

describe("without the fade's features", () => {
  it("every screen that comes is shown fully, and the one before goes at once", async () => {
    render(
      <AppContextProvider initialSettings={defaultSettings()} initialAppInfo={defaultAppInfo()}>
        <MainLayout />
      </AppContextProvider>,
    );
    for (const [button, section] of [
      ["History", "history"],
      ["Read aloud", "speech"],
      ["Dictation", "dictation"],
    ]) {
      fireEvent.click(sectionButton(button));
      await vi.waitFor(() => expect(screens()).toEqual([[section, "1"]]));
    }
  });
});
