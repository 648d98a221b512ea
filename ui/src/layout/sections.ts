import type { ComponentType } from "react";
import {
  GearIcon,
  HistoryIcon,
  KeyIcon,
  MicrophoneIcon,
  ShieldIcon,
  SlidersIcon,
  SparklesIcon,
  SpeakerIcon,
  type IconProps,
} from "../controls/icons";

export type Section = "dictation" | "speech" | "history" | "settings";
export type SettingsPane = "general" | "dictation" | "ai" | "speech" | "keys" | "privacy";

export interface NavEntry<T> {
  id: T;
  labelKey: string;
  Icon: ComponentType<IconProps>;
}

/** The sections of the pill; Settings has a button of its own after it. */
export const NAV_SECTIONS: readonly NavEntry<Section>[] = [
  { id: "dictation", labelKey: "nav.dictation", Icon: MicrophoneIcon },
  { id: "speech", labelKey: "nav.speech", Icon: SpeakerIcon },
  { id: "history", labelKey: "nav.history", Icon: HistoryIcon },
];

export const SETTINGS_ENTRY: NavEntry<Section> = { id: "settings", labelKey: "nav.settings", Icon: GearIcon };

export const SETTINGS_PANES: readonly NavEntry<SettingsPane>[] = [
  { id: "general", labelKey: "settings.panes.general", Icon: SlidersIcon },
  { id: "dictation", labelKey: "settings.panes.dictation", Icon: MicrophoneIcon },
  { id: "ai", labelKey: "settings.panes.ai", Icon: SparklesIcon },
  { id: "speech", labelKey: "settings.panes.speech", Icon: SpeakerIcon },
  { id: "keys", labelKey: "settings.panes.keys", Icon: KeyIcon },
  { id: "privacy", labelKey: "settings.panes.privacy", Icon: ShieldIcon },
];

export function settingsShortcutLabel(userAgent: string): string {
  return userAgent.includes("Mac") ? "⌘," : "Ctrl+,";
}

/** Worked out once when the page loads. */
export const SETTINGS_SHORTCUT_LABEL = settingsShortcutLabel(typeof navigator === "undefined" ? "" : navigator.userAgent);
