// Typical records as the back-end sends them.
import type { AppInfo, Settings } from "../../src/ipc/types";

export function defaultSettings(over: Partial<Settings> = {}): Settings {
  return {
    uiLanguage: null,
    theme: "system",
    historyEnabled: true,
    historyLimit: 25,
    lastUpdateCheck: null,
    dictation: {
      provider: "mistral",
      models: {},
      language: "auto",
      inputDevice: null,
      inputDeviceName: null,
      vocabulary: [],
      speakers: false,
      shortcut: null,
      copyAfter: "off",
    },
    ai: { provider: "mistral", models: {}, responseLanguage: "auto", autoSummary: true },
    speech: { provider: "mistral", voices: {}, speed: 1.0 },
    liveTranscript: false,
    dataProcessingConsent: null,
    ...over,
  };
}

export function defaultAppInfo(over: Partial<AppInfo> = {}): AppInfo {
  return {
    version: "1.0.1",
    shortcutLabel: "Ctrl+D",
    shortcutRegistered: true,
    settingsRecoveredFrom: null,
    loginItems: false,
    nativeWindowControls: false,
    ...over,
  };
}
