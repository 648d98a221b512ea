import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, renderHook } from "@testing-library/react";
import type { ReactNode } from "react";
import { AppContextProvider, TRAY_LANGUAGE_FAILED, useApp, type AppContextValue } from "../../src/app/AppContext";
import { resolveTheme } from "../../src/app/theme";
import { i18n } from "../../src/i18n/i18n";
import type { Settings } from "../../src/ipc/types";
import { defaultAppInfo, defaultSettings } from "../support/records";
import { deferred, FakeBridge, uninstallBridge, type Deferred } from "../support/fakeBridge";
import { colorScheme } from "./setup";

let fake: FakeBridge;
let languages: string[];
beforeEach(() => {
  fake = new FakeBridge().install();
  fake.on("ui_language_applied", () => null);
  languages = ["en-US"];
  vi.spyOn(navigator, "languages", "get").mockImplementation(() => languages);
  document.documentElement.removeAttribute("data-theme");
  document.documentElement.setAttribute("lang", "en");
});
afterEach(() => uninstallBridge());

function mount(settings: Settings = defaultSettings(), appInfo = defaultAppInfo()) {
  const wrapper = ({ children }: { children: ReactNode }) => (
    <AppContextProvider initialSettings={settings} initialAppInfo={appInfo}>
      {children}
    </AppContextProvider>
  );
  const view = renderHook(() => useApp(), { wrapper });
  return { view, current: (): AppContextValue => view.result.current };
}

/** settings_set answers held until the test settles them, one per call. */
function holdWrites() {
  const writes: { sent: Settings; answer: Deferred<Settings> }[] = [];
  fake.on("settings_set", (args) => {
    const answer = deferred<Settings>();
    writes.push({ sent: args.settings as Settings, answer });
    return answer.promise;
  });
  return writes;
}

const flush = () => act(async () => {});

describe("useApp", () => {
  it("fails outside its provider with a message that names both", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() => renderHook(() => useApp())).toThrow("useApp must be used inside <AppContext>");
  });
});

describe("settings writes", () => {
  it("chains two changes: B is sent after A's answer, carries A, and only B's answer is shown", async () => {
    const writes = holdWrites();
    const { current } = mount();
    let a!: Promise<void>, b!: Promise<void>;
    act(() => {
      a = current().updateSettings({ theme: "dark" });
      b = current().updateSettings({ historyLimit: 50 });
    });
    expect(current().settings.theme).toBe("dark");
    expect(current().settings.historyLimit).toBe(50);
    await flush();
    expect(writes.length).toBe(1);
    expect(writes[0].sent.theme).toBe("dark");
    expect(writes[0].sent.historyLimit).toBe(25);

    await act(async () => writes[0].answer.resolve({ ...writes[0].sent, lastUpdateCheck: 1 }));
    expect(current().settings.lastUpdateCheck).toBeNull(); // A's answer is not shown
    expect(writes.length).toBe(2);
    expect(writes[1].sent).toMatchObject({ theme: "dark", historyLimit: 50 });

    await act(async () => writes[1].answer.resolve({ ...writes[1].sent, lastUpdateCheck: 2 }));
    await act(async () => {
      await a;
      await b;
    });
    expect(current().settings).toMatchObject({ theme: "dark", historyLimit: 50, lastUpdateCheck: 2 });
    expect(current().settingsError).toBeNull();
  });

  it("A fails, B succeeds: the error is set, then cleared, and B's answer holds A's change", async () => {
    const writes = holdWrites();
    const { current } = mount();
    act(() => {
      void current().updateSettings({ theme: "dark" });
      void current().updateSettings({ historyEnabled: false });
    });
    await flush();
    await act(async () => writes[0].answer.reject({ kind: "settings", message: "disk full" }));
    expect(current().settingsError).toStrictEqual({ kind: "settings", message: "disk full" });
    expect(current().settings).toMatchObject({ theme: "dark", historyEnabled: false }); // newer change kept
    await act(async () => writes[1].answer.resolve(writes[1].sent));
    expect(current().settingsError).toBeNull();
    expect(current().settings).toMatchObject({ theme: "dark", historyEnabled: false });
  });

  it("A succeeds, B fails: the page rolls back to A's answer and keeps B's error", async () => {
    const writes = holdWrites();
    const { current } = mount();
    act(() => {
      void current().updateSettings({ theme: "dark" });
      void current().updateSettings({ theme: "light" });
    });
    await flush();
    const answerA = { ...writes[0].sent, dictation: { ...writes[0].sent.dictation, models: { mistral: "m2" } } };
    await act(async () => writes[0].answer.resolve(answerA));
    await act(async () => writes[1].answer.reject("settings: theme is not one of system, light, dark"));
    expect(current().settings).toStrictEqual(answerA);
    expect(current().settingsError).toStrictEqual({
      kind: "app",
      message: "settings: theme is not one of system, light, dark",
    });
  });

  it("a single failing write rolls back to the loaded settings", async () => {
    fake.on("settings_set", () => Promise.reject({ kind: "settings", message: "could not write" }));
    const loaded = defaultSettings();
    const { current } = mount(loaded);
    await act(async () => current().updateSettings({ historyLimit: 10 }));
    expect(current().settings).toStrictEqual(loaded);
    expect(current().settingsError?.message).toBe("could not write");
  });

  it("shows an answer that differs from what was sent", async () => {
    fake.on("settings_set", (args) => {
      const sent = args.settings as Settings;
      return { ...sent, dataProcessingConsent: true, dictation: { ...sent.dictation, models: { openai: "usable" } } };
    });
    const { current } = mount();
    await act(async () => current().updateSettings({ liveTranscript: true }));
    expect(current().settings.dictation.models).toStrictEqual({ openai: "usable" });
    expect(current().settings.dataProcessingConsent).toBe(true);
    expect(fake.callsOf("settings_set")[0].args.settings).toMatchObject({ liveTranscript: true });
  });

  it("keeps the identity of its operations for its whole life", async () => {
    fake.on("settings_set", (args) => args.settings);
    const { current, view } = mount();
    const { updateSettings, setConsent, setShortcut } = current();
    await act(async () => current().updateSettings({ theme: "dark" }));
    view.rerender();
    expect(current().updateSettings).toBe(updateSettings);
    expect(current().setConsent).toBe(setConsent);
    expect(current().setShortcut).toBe(setShortcut);
  });
});

describe("setConsent and setShortcut", () => {
  it("setConsent takes only the consent from the answer, outside the write chain", async () => {
    const writes = holdWrites();
    fake.on("consent_set", (args) => defaultSettings({ dataProcessingConsent: args.consent as boolean, theme: "light" }));
    const { current } = mount();
    act(() => void current().updateSettings({ historyLimit: 0 }));
    await flush();
    await act(async () => current().setConsent(true));
    expect(current().settings).toMatchObject({ dataProcessingConsent: true, theme: "system", historyLimit: 0 });
    // the outstanding write is no longer the newest change: its answer is not shown
    // the back-end answers with its stored consent, whatever the page sent
    await act(async () =>
      writes[0].answer.resolve({ ...writes[0].sent, historyLimit: 10, dataProcessingConsent: true }),
    );
    expect(current().settings.historyLimit).toBe(0);
    expect(current().settings.dataProcessingConsent).toBe(true);
    // a later failing write rolls back to confirmed settings that include the consent
    await act(async () => {
      const p = current().updateSettings({ theme: "dark" });
      await flush();
      writes[1].answer.reject("refused");
      await p;
    });
    expect(current().settings).toMatchObject({ dataProcessingConsent: true, historyLimit: 10, theme: "system" });
  });

  it("setConsent hands a failure to the caller and changes nothing", async () => {
    const failure = { kind: "settings", message: "could not write" };
    fake.on("consent_set", () => Promise.reject(failure));
    const { current } = mount();
    const before = current().settings;
    await act(async () => {
      await expect(current().setConsent(false)).rejects.toBe(failure);
    });
    expect(current().settings).toBe(before);
    expect(current().settingsError).toBeNull();
  });

  it("setShortcut(null) shows the default's label and sets the shortcut to null in all three copies", async () => {
    const stored = defaultSettings({ dictation: { ...defaultSettings().dictation, shortcut: "CommandOrControl+Shift+K" } });
    fake.on("shortcut_set", () => defaultAppInfo({ shortcutLabel: "Ctrl+D" }));
    fake.on("settings_get", () => defaultSettings({ theme: "dark" }));
    const writes = holdWrites();
    const { current } = mount(stored, defaultAppInfo({ shortcutLabel: "Ctrl+Shift+K" }));
    await act(async () => current().setShortcut(null));
    expect(fake.callsOf("shortcut_set")[0].args).toStrictEqual({ accelerator: null });
    expect(current().appInfo.shortcutLabel).toBe("Ctrl+D");
    expect(current().settings.dictation.shortcut).toBeNull();
    expect(current().settings.theme).toBe("system"); // nothing else taken over
    // the confirmed copy has it too: a failing write rolls back to it
    await act(async () => {
      const p = current().updateSettings({ historyLimit: 10 });
      await flush();
      writes[0].answer.reject("refused");
      await p;
    });
    expect(current().settings.dictation.shortcut).toBeNull();
  });

  it("a refused shortcut goes to the caller, app info is read again, settings stay", async () => {
    const failure = { kind: "shortcut", message: "taken", code: "shortcutTaken" };
    fake.on("shortcut_set", () => Promise.reject(failure));
    fake.on("app_info", () => defaultAppInfo({ shortcutRegistered: false }));
    const { current } = mount();
    const before = current().settings;
    await act(async () => {
      await expect(current().setShortcut("Ctrl+Q")).rejects.toBe(failure);
    });
    await vi.waitFor(() => expect(current().appInfo.shortcutRegistered).toBe(false));
    expect(current().settings).toBe(before);
    expect(fake.callsOf("settings_get")).toHaveLength(0);
  });
});

describe("theme", () => {
  it("resolveTheme", () => {
    expect([resolveTheme("system", true), resolveTheme("system", false)]).toStrictEqual(["dark", "light"]);
    expect([resolveTheme("light", true), resolveTheme("dark", false)]).toStrictEqual(["light", "dark"]);
  });

  it("follows the system with 'system' and ignores it otherwise", async () => {
    fake.on("settings_set", (args) => args.settings);
    const root = document.documentElement;
    const { current } = mount();
    expect(root.getAttribute("data-theme")).toBe("light");
    act(() => colorScheme.set(true));
    expect(root.getAttribute("data-theme")).toBe("dark");
    await act(async () => current().updateSettings({ theme: "light" }));
    expect(root.getAttribute("data-theme")).toBe("light");
    act(() => colorScheme.set(false));
    act(() => colorScheme.set(true));
    expect(root.getAttribute("data-theme")).toBe("light");
    expect(colorScheme.listeners.size).toBe(1); // the old theme's listener is gone
  });
});

describe("interface language", () => {
  it("no stored language and system fr-FR, es-ES: the page and the tray use Spanish", async () => {
    languages = ["fr-FR", "es-ES"];
    mount();
    await flush();
    expect(document.documentElement.getAttribute("lang")).toBe("es");
    expect(i18n.language).toBe("es");
    expect(fake.callsOf("ui_language_applied").map((c) => c.args)).toStrictEqual([{ language: "es" }]);
  });

  it("switching from a stored 'es' back to the system's language follows the system at once", async () => {
    languages = ["de-DE"];
    fake.on("settings_set", (args) => args.settings);
    const { current } = mount(defaultSettings({ uiLanguage: "es" }));
    await flush();
    expect(i18n.t("nav.settings")).toBe("Ajustes");
    await act(async () => current().updateSettings({ uiLanguage: null }));
    expect(document.documentElement.getAttribute("lang")).toBe("de");
    expect(i18n.t("nav.settings")).toBe("Einstellungen");
    expect(fake.callsOf("ui_language_applied").map((c) => c.args.language)).toStrictEqual(["es", "de"]);
  });

  it("a failed report leaves the page in the new language and writes one console line", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => undefined);
    fake.on("ui_language_applied", () => Promise.reject({ kind: "app", message: "menu could not be replaced" }));
    mount(defaultSettings({ uiLanguage: "de" }));
    await flush();
    expect(i18n.language).toBe("de");
    expect(log).toHaveBeenCalledTimes(1);
    expect(log.mock.calls[0]).toStrictEqual([`${TRAY_LANGUAGE_FAILED}: menu could not be replaced`]);
  });

  it("renders texts that follow the language", async () => {
    function Label() {
      const { settings } = useApp();
      return <span>{i18n.t("nav.settings") + ":" + String(settings.uiLanguage)}</span>;
    }
    const view = render(
      <AppContextProvider initialSettings={defaultSettings({ uiLanguage: "de" })} initialAppInfo={defaultAppInfo()}>
        <Label />
      </AppContextProvider>,
    );
    await flush();
    expect(view.container.textContent).toContain("de");
  });
});
