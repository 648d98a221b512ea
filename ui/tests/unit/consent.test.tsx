import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { AppContextProvider } from "../../src/app/AppContext";
import { MainLayout } from "../../src/layout/MainLayout";
import type { Settings } from "../../src/ipc/types";
import { defaultAppInfo, defaultSettings } from "../support/records";
import { FakeBridge, uninstallBridge } from "../support/fakeBridge";

let fake: FakeBridge;
let consent: boolean | null;
beforeEach(() => {
  consent = null;
  fake = new FakeBridge().install();
  fake
    .on("ui_language_applied", () => null)
    .on("unsent_list", () => [])
    .on("recording_start", () => null)
    .on("recording_stop", () => ({ id: 1, seconds: 2 }))
    .on("dictation_send", () => (consent ? { kind: "transcribed", text: "ok" } : { kind: "needsConsent" }))
    .on("consent_set", (a) => {
      consent = a.consent as boolean;
      return defaultSettings({ dataProcessingConsent: consent });
    });
});
afterEach(() => uninstallBridge());

const settle = async () => {
  for (let i = 0; i < 6; i++) await act(async () => {});
};

async function askConsent(settings: Settings = defaultSettings()) {
  const view = render(
    <AppContextProvider initialSettings={settings} initialAppInfo={defaultAppInfo()}>
      <MainLayout />
    </AppContextProvider>,
  );
  await settle();
  await act(async () => fake.emit("dictation://toggle"));
  await settle();
  await act(async () => fake.emit("dictation://toggle"));
  await settle();
  return { view, dialog: () => view.container.querySelector("dialog")! };
}

describe("ConsentDialog", () => {
  it.each([
    ["mistral", "Mistral (EU)"],
    ["google", "Google Cloud"],
  ] as const)("opens on needsConsent and names the %s service", async (provider, label) => {
    const { dialog } = await askConsent(defaultSettings({ dictation: { ...defaultSettings().dictation, provider } }));
    expect(dialog().open).toBe(true);
    const d = dialog();
    expect(document.getElementById(d.getAttribute("aria-labelledby")!)!.textContent).toBe("Send recordings for transcription?");
    expect(document.getElementById(d.getAttribute("aria-describedby")!)!.textContent).toBe(
      `To turn your speech into text, Talvio sends the recording to the service you chose, currently ${label}. Nothing leaves your computer before you agree. You can take this back in Settings, under Privacy.`,
    );
    expect([...d.querySelectorAll("button")].map((b) => [b.textContent, b.type])).toStrictEqual([
      ["Don't send", "button"],
      ["Allow", "button"],
    ]);
  });

  it("Allow stores consent, closes and sends the recording again", async () => {
    const { dialog } = await askConsent();
    fireEvent.click(screen.getByRole("button", { name: "Allow", hidden: true }));
    expect(dialog().open).toBe(false);
    await settle();
    expect(fake.callsOf("consent_set")[0].args).toStrictEqual({ consent: true });
    expect(fake.callsOf("dictation_send")).toHaveLength(2);
  });

  it("Escape answers Don't send without closing by itself", async () => {
    const { dialog } = await askConsent();
    const cancel = new Event("cancel", { cancelable: true });
    act(() => void dialog().dispatchEvent(cancel));
    expect(cancel.defaultPrevented).toBe(true);
    await settle();
    expect(fake.callsOf("consent_set")[0].args).toStrictEqual({ consent: false });
  });

  it("a failed store closes the dialog and opens it again", async () => {
    fake.on("consent_set", () => Promise.reject({ kind: "settings", message: "could not write" }));
    const { dialog } = await askConsent();
    fireEvent.click(screen.getByRole("button", { name: "Don't send", hidden: true }));
    expect(dialog().open).toBe(false);
    await settle();
    expect(dialog().open).toBe(true);
  });
});
