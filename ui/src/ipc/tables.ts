// The page's fixed vocabulary. The order of each list is the order in which
// the screens show it; every value is one the back-end accepts.
import type {
  AiActionKind,
  CopyAfter,
  ErrorKind,
  KeyGroup,
  LlmProvider,
  ResponseLanguage,
  SttProvider,
  TtsProvider,
} from "./types";

export const STT_PROVIDERS: readonly SttProvider[] = ["mistral", "openai", "gemini", "google", "elevenlabs"];

export const DEFAULT_STT_MODELS: Readonly<Record<SttProvider, string>> = {
  openai: "gpt-transcribe",
  gemini: "gemini-3.5-flash-lite",
  mistral: "voxtral-mini-latest",
  google: "latest_long",
  elevenlabs: "scribe_v2",
};

export const STT_KEY_GROUP: Readonly<Record<SttProvider, KeyGroup>> = {
  openai: "openai",
  gemini: "google",
  mistral: "mistral",
  google: "google",
  elevenlabs: "elevenlabs",
};

export const KEY_GROUPS: readonly KeyGroup[] = ["mistral", "openai", "google", "elevenlabs", "anthropic"];

export const LLM_PROVIDERS: readonly LlmProvider[] = ["mistral", "openai", "anthropic", "gemini"];

export const DEFAULT_LLM_MODELS: Readonly<Record<LlmProvider, string>> = {
  mistral: "mistral-small-latest",
  openai: "gpt-6-luna",
  anthropic: "claude-sonnet-5-5",
  gemini: "gemini-3.8-flash",
};

export const LLM_KEY_GROUP: Readonly<Record<LlmProvider, KeyGroup>> = {
  mistral: "mistral",
  openai: "openai",
  anthropic: "anthropic",
  gemini: "google",
};

export const AI_ACTIONS: readonly AiActionKind[] = [
  "summarize",
  "todos",
  "rewrite",
  "friendly",
  "keypoints",
  "translate",
  "formal",
  "simplify",
  "meeting",
  "email",
  "blog",
  "social",
];

export const TTS_PROVIDERS: readonly TtsProvider[] = ["mistral", "openai", "gemini", "elevenlabs", "google"];

export const TTS_KEY_GROUP: Readonly<Record<TtsProvider, KeyGroup>> = {
  mistral: "mistral",
  openai: "openai",
  gemini: "google",
  elevenlabs: "elevenlabs",
  google: "google",
};

/** Mistral's empty voice means: a voice to suit the language of the text. */
export const DEFAULT_VOICES: Readonly<Record<TtsProvider, string>> = {
  mistral: "",
  openai: "alloy",
  gemini: "Kore",
  elevenlabs: "EXAVITQu4vr4xnSDxMaL",
  google: "de-DE-Neural2-A",
};

export const SPEED_PROVIDERS: readonly TtsProvider[] = ["openai", "google"];

export const RESPONSE_LANGUAGES: readonly ResponseLanguage[] = ["auto", "de", "en", "es"];

export const SPEAKER_PROVIDERS: readonly SttProvider[] = ["mistral", "elevenlabs"];

/** 0 keeps every entry. */
export const HISTORY_LIMITS: readonly number[] = [10, 25, 50, 0];

/** Offered after "auto". */
export const SPOKEN_LANGUAGES: readonly string[] = [
  "en-US",
  "en-GB",
  "de-DE",
  "es-ES",
  "fr-FR",
  "it-IT",
  "pt-BR",
  "ru-RU",
  "ja-JP",
  "ko-KR",
  "zh-CN",
  "nl-NL",
  "pl-PL",
  "tr-TR",
  "sv-SE",
  "da-DK",
  "fi-FI",
  "ar-SA",
  "hi-IN",
  "th-TH",
];

export const COPY_AFTER_MODES: readonly CopyAfter[] = ["off", "dictation", "field"];

export const ERROR_KINDS: readonly ErrorKind[] = [
  "settings",
  "app",
  "audio",
  "file",
  "dictation",
  "ai",
  "speech",
  "keys",
  "history",
  "unsent",
  "shortcut",
];
