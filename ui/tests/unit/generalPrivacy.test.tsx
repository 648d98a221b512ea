import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, screen } from "@testing-library/react";
import { GeneralSettingsPane } from "../../src/settings/GeneralSettingsPane";
import { HistorySettingsPane, PrivacyPane } from "../../src/settings/PrivacyPane";
import { defaultAppInfo, defaultSettings } from "../support/records";
import { uninstallBridge, type FakeBridge } from "../support/fakeBridge";
import { mountBlock, sentSettings, settingsBridge, settle } from "./settingsHarness";

let fake: FakeBridge;
beforeEach(() => {
  fake = settingsBridge();
});
afterEach(() => uninstallBridge());

const select = (label: string) => screen.getByLabelText(label) as HTMLSelectElement;

describe("GeneralSettingsPane", () => {
  it("a stored null shows Same as system; choosing it stores null, choosing Deutsch stores de and switches the page", async () => {
    mountBlock(<GeneralSettingsPane />, defaultSettings({ uiLanguage: "es" }));
    await settle();
    expect([...select("Idioma de la interfaz").options].map((o) => o.textContent)).toStrictEqual([
      "Igual que el sistema",
      "Deutsch",
      "English",
      "Español",
    ]);
    await act(async () => fireEvent.change(select("Idioma de la interfaz"), { target: { value: "system" } }));
    await settle();
    expect(sentSettings(fake).at(-1)!.uiLanguage).toBeNull();
    expect(select("Interface language").value).toBe("system");
    await act(async () => fireEvent.change(select("Interface language"), { target: { value: "de" } }));
    await settle();
    expect(sentSettings(fake).at(-1)!.uiLanguage).toBe("de");
    expect(document.documentElement.lang).toBe("de");
    expect(screen.getByRole("group", { name: "Darstellung" })).toBeTruthy();
  });

  it("appearance writes the theme", async () => {
    mountBlock(<GeneralSettingsPane />);
    await act(async () => fireEvent.click(screen.getByLabelText("Dark")));
    await settle();
    expect(sentSettings(fake).at(-1)!.theme).toBe("dark");
  });

  it("start at login follows the platform; a failed change keeps the switch and says why", async () => {
    let on = false;
    let fail = false;
    fake.api.autostart = {
      isEnabled: async () => on,
      enable: async () => {
        if (fail) throw "no autostart folder";
        on = true;
      },
      disable: async () => {
        on = false;
      },
    };
    mountBlock(<GeneralSettingsPane />);
    await settle();
    const sw = screen.getByRole("switch", { name: "Start at login" }) as HTMLButtonElement;
    expect([sw.disabled, sw.getAttribute("aria-checked")]).toStrictEqual([false, "false"]);
    await act(async () => fireEvent.click(sw));
    await settle();
    expect([on, sw.getAttribute("aria-checked")]).toStrictEqual([true, "true"]);
    await act(async () => fireEvent.click(sw));
    await settle();
    fail = true;
    await act(async () => fireEvent.click(sw));
    await settle();
    expect(sw.getAttribute("aria-checked")).toBe("false");
    expect(screen.getByRole("alert").textContent).toBe("Something went wrong: no autostart folder");
  });

  it("a failed query leaves the switch off and disabled, with the platform's message", async () => {
    fake.api.autostart = { ...fake.api.autostart, isEnabled: async () => Promise.reject("entry unreadable") };
    mountBlock(<GeneralSettingsPane />);
    await settle();
    const sw = screen.getByRole("switch", { name: "Start at login" }) as HTMLButtonElement;
    expect([sw.disabled, sw.getAttribute("aria-checked")]).toStrictEqual([true, "false"]);
    expect(screen.getByRole("alert").textContent).toBe("Something went wrong: entry unreadable");
  });

  it("the login-items row shows only when the system has such a list", async () => {
    fake.on("login_items_open", () => Promise.reject({ kind: "app", message: "no settings app" }));
    mountBlock(<GeneralSettingsPane />, defaultSettings(), defaultAppInfo({ loginItems: true }));
    await settle();
    await act(async () => fireEvent.click(screen.getByText("Open")));
    await settle();
    expect(fake.callsOf("login_items_open")).toHaveLength(1);
    expect(screen.getByRole("alert").textContent).toBe("Something went wrong: no settings app");
  });
});

describe("PrivacyPane", () => {
  it.each([
    [true, "You allowed it.", true],
    [false, "You declined. New recordings wait under History.", true],
    [null, "Talvio asks before the first recording goes out.", false],
  ])("consent %s reads %j", (consent, hint, button) => {
    mountBlock(<PrivacyPane />, defaultSettings({ dataProcessingConsent: consent }));
    expect(screen.getByText(hint)).toBeTruthy();
    expect(screen.queryByText("Ask again") !== null).toBe(button);
  });

  it("Ask again stores null and goes; a failure is shown below the row", async () => {
    let fail = true;
    fake.on("consent_set", (a) =>
      fail ? Promise.reject({ kind: "settings", message: "read-only" }) : defaultSettings({ dataProcessingConsent: a.consent as null }),
    );
    mountBlock(<PrivacyPane />, defaultSettings({ dataProcessingConsent: false }));
    await act(async () => fireEvent.click(screen.getByText("Ask again")));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Could not save the settings: read-only");
    fail = false;
    const button = screen.getByText("Ask again");
    button.focus();
    await act(async () => fireEvent.click(button));
    await settle();
    // The button went; the focus is on its row, which holds the new hint.
    expect(document.activeElement?.textContent).toBe(
      "Sending to the serviceTalvio asks before the first recording goes out.",
    );
    expect(fake.callsOf("consent_set").map((c) => c.args)).toStrictEqual([{ consent: null }, { consent: null }]);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByText("Ask again")).toBeNull();
    expect(screen.getByText("Talvio asks before the first recording goes out.")).toBeTruthy();
  });
});

describe("HistorySettingsPane", () => {
  it("offers the last 10, 25, 50 and All in order; All stores 0; the switch flips history keeping", async () => {
    mountBlock(<HistorySettingsPane />, defaultSettings({ historyEnabled: false }));
    expect([...select("Keep in history").options].map((o) => [o.value, o.textContent])).toStrictEqual([
      ["10", "Last 10"],
      ["25", "Last 25"],
      ["50", "Last 50"],
      ["0", "All"],
    ]);
    expect(select("Keep in history").value).toBe("25");
    await act(async () => fireEvent.change(select("Keep in history"), { target: { value: "0" } }));
    await act(async () => fireEvent.click(screen.getByRole("switch", { name: "Keep history" })));
    await settle();
    const last = sentSettings(fake).at(-1)!;
    expect([last.historyLimit, last.historyEnabled]).toStrictEqual([0, true]);
  });
});
