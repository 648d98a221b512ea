// Renders settings blocks inside the real page context over a fake bridge
// whose settings_set stores what it is sent.
import { act, render } from "@testing-library/react";
import type { ReactNode } from "react";
import { AppContextProvider } from "../../src/app/AppContext";
import type { AppInfo, Settings } from "../../src/ipc/types";
import { FakeBridge } from "../support/fakeBridge";
import { defaultAppInfo, defaultSettings } from "../support/records";

export function settingsBridge(): FakeBridge {
  const fake = new FakeBridge().install();
  fake.on("ui_language_applied", () => null).on("settings_set", (a) => a.settings);
  return fake;
}

export function mountBlock(block: ReactNode, settings: Settings = defaultSettings(), appInfo: AppInfo = defaultAppInfo()) {
  return render(
    <AppContextProvider initialSettings={settings} initialAppInfo={appInfo}>
      {block}
    </AppContextProvider>,
  );
}

export const settle = async () => {
  for (let i = 0; i < 6; i++) await act(async () => {});
};

/** The settings records the page sent, in order. */
export const sentSettings = (fake: FakeBridge) => fake.callsOf("settings_set").map((c) => c.args.settings as Settings);
