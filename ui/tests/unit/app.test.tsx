import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen } from "@testing-library/react";
import { StrictMode } from "react";
import { App } from "../../src/app/App";
import { i18n } from "../../src/i18n/i18n";
import { defaultAppInfo, defaultSettings } from "../support/records";
import { deferred, FakeBridge, uninstallBridge } from "../support/fakeBridge";

let fake: FakeBridge;
beforeEach(() => {
  fake = new FakeBridge().install();
  fake.on("ui_language_applied", () => null);
});
afterEach(() => uninstallBridge());

const flush = () => act(async () => {});

describe("App", () => {
  it("loads settings and app info at the same time, then mounts the providers", async () => {
    const settings = deferred();
    const info = deferred();
    fake.on("settings_get", () => settings.promise).on("app_info", () => info.promise);
    const view = render(
      <StrictMode>
        <App />
      </StrictMode>,
    );
    await flush();
    expect(screen.getByTestId("loading")).toBeTruthy();
    expect(new Set(fake.calls.map((c) => c.command))).toStrictEqual(new Set(["settings_get", "app_info"]));
    await act(async () => {
      settings.resolve(defaultSettings({ uiLanguage: "de" }));
      info.resolve(defaultAppInfo());
    });
    expect(view.container.querySelector("[data-section]")).not.toBeNull();
    expect(fake.callsOf("ui_language_applied").at(-1)?.args).toStrictEqual({ language: "de" });
  });

  it.each([
    ["settings_get", { kind: "app", message: "settings store unavailable" }, "Talvio could not start: settings store unavailable"],
    ["app_info", "command app_info is not granted", "Talvio could not start: command app_info is not granted"],
  ])("a failing %s shows StartupError and mounts nothing", async (failing, failure, text) => {
    fake.on("settings_get", () => defaultSettings()).on("app_info", () => defaultAppInfo());
    fake.on(failing, () => Promise.reject(failure));
    const view = render(<App />);
    await flush();
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toBe(text);
    expect(view.container.querySelector("[data-section]")).toBeNull();
    expect(fake.callsOf("ui_language_applied")).toHaveLength(0);
    expect(fake.listeners.size).toBe(0);
  });

  it("shows StartupError in the language set up at start", async () => {
    await i18n.changeLanguage("es");
    fake.on("settings_get", () => Promise.reject("x")).on("app_info", () => defaultAppInfo());
    render(<App />);
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("Talvio no pudo iniciarse: x");
  });

  it("ignores an answer that arrives after it was unmounted", async () => {
    const settings = deferred();
    fake.on("settings_get", () => settings.promise).on("app_info", () => defaultAppInfo());
    const error = vi.spyOn(console, "error");
    const view = render(<App />);
    await flush();
    view.unmount();
    await act(async () => settings.resolve(defaultSettings()));
    expect(fake.callsOf("ui_language_applied")).toHaveLength(0);
    expect(error).not.toHaveBeenCalled();
  });
});
