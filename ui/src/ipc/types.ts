// Records exchanged with the back-end, as the page reads them.

export type UiLanguage = "de" | "en" | "es";
export type Theme = "system" | "light" | "dark";
export type ResolvedTheme = "light" | "dark";
export type CopyAfter = "off" | "dictation" | "field";
export type ResponseLanguage = "auto" | "de" | "en" | "es";
export type SttProvider = "openai" | "gemini" | "mistral" | "google" | "elevenlabs";
export type LlmProvider = "openai" | "anthropic" | "gemini" | "mistral";
export type TtsProvider = "openai" | "gemini" | "elevenlabs" | "google" | "mistral";
export type KeyGroup = "openai" | "google" | "mistral" | "elevenlabs" | "anthropic";
export type AiActionKind =
  | "summarize"
  | "todos"
  | "rewrite"
  | "friendly"
  | "keypoints"
  | "translate"
  | "formal"
  | "simplify"
  | "meeting"
  | "email"
  | "blog"
  | "social";
export type ErrorKind =
  | "settings"
  | "app"
  | "audio"
  | "file"
  | "dictation"
  | "ai"
  | "speech"
  | "keys"
  | "history"
  | "unsent"
  | "shortcut";

export interface VocabularyTerm {
  term: string;
  variants: string[];
  fuzzy: boolean;
}

export interface DictationSettings {
  provider: SttProvider;
  models: Record<string, string>;
  language: string;
  inputDevice: string | null;
  inputDeviceName: string | null;
  vocabulary: VocabularyTerm[];
  speakers: boolean;
  shortcut: string | null;
  copyAfter: CopyAfter;
}

export interface AiSettings {
  provider: LlmProvider;
  models: Record<string, string>;
  responseLanguage: ResponseLanguage;
  autoSummary: boolean;
}

export interface SpeechSettings {
  provider: TtsProvider;
  voices: Record<string, string>;
  speed: number;
}

export interface Settings {
  uiLanguage: UiLanguage | null;
  theme: Theme;
  historyEnabled: boolean;
  historyLimit: number;
  lastUpdateCheck: number | null;
  dictation: DictationSettings;
  ai: AiSettings;
  speech: SpeechSettings;
  liveTranscript: boolean;
  dataProcessingConsent: boolean | null;
}

export interface AppInfo {
  version: string;
  shortcutLabel: string;
  shortcutRegistered: boolean;
  settingsRecoveredFrom: string | null;
  loginItems: boolean;
  nativeWindowControls: boolean;
}

export interface UnsentRecording {
  id: string;
  createdAt: number;
  seconds: number;
  /** Written nowhere: held in memory only, lost when the program ends. */
  held?: boolean;
}

/** A failed call after `normalizeError`: always a kind and a message, the rest only when valid. */
export interface CommandError {
  kind: ErrorKind;
  message: string;
  code?: string;
  detail?: string;
  group?: KeyGroup;
  kept?: UnsentRecording & Record<string, unknown>;
  pending?: number;
  /** A send's recording that could be kept nowhere: held in memory, listed under History. */
  held?: boolean;
  /** With a failed `unsent_list`: the recordings that could still be listed. */
  recordings?: UnsentRecording[];
}

export type SendSource = { kind: "pending"; id: number } | { kind: "unsent"; id: string };

export interface RecordingInfo {
  id: number;
  seconds?: number;
  liveText?: string;
}

export type DictationOutcome =
  | { kind: "transcribed"; text: string }
  | { kind: "needsConsent" }
  | { kind: "held"; recording?: UnsentRecording };

export interface InputDevice {
  id: string;
  name: string;
  isDefault: boolean;
}

export type KeyStatus =
  | { status: "valid" }
  | { status: "invalid" }
  | { status: "restricted"; reason: string }
  | { status: "unchecked"; reason: string };

export interface KeyStoredStatus {
  group: KeyGroup;
  stored: boolean;
}

export type AiAction = { kind: AiActionKind } | { kind: "custom"; instruction: string };

export type AiOutcome = { kind: "done"; text: string } | { kind: "needsConsent" };

export interface Summary {
  summary: string;
  points: string[];
  todos: string[];
}

export type ReadOutcome = { kind: "done" } | { kind: "stopped" } | { kind: "needsConsent" };

export interface Voice {
  id: string;
  name: string;
}

export interface HistoryEntry {
  id: number;
  text: string;
  createdAt: number;
}

export interface Draft {
  dictation: string;
  speech: string;
}

/** What a draft write tells the back-end besides the texts. */
export interface DraftSaveOptions {
  /** Sends whose transcribed text the written draft holds (or held before the
   * user changed it): the back-end drops their recordings once this write
   * has succeeded. */
  answered?: SendSource[];
  /** The number of the back-end's write request this write answers. */
  flush?: number;
  /** The write made while the document unloads. */
  final?: boolean;
  /** The page has not read the draft yet: the back-end holds the texts in
   * memory, to be joined after the draft once it is read, and writes
   * nothing (answered `{held: true}`). */
  unread?: boolean;
}

export interface SpeechProgress {
  part: number;
  parts: number;
}

export type FileDragEvent = { kind: "over" } | { kind: "leave" } | { kind: "drop"; paths: string[] };

export type Unsubscribe = () => void;
