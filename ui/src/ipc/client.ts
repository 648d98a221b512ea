// ipcClient: one wrapper per back-end command and one subscription per event.
// Each wrapper makes exactly one call and hands back the shell's answer or
// failure unchanged; callers pass failures through normalizeError.
import { bridge } from "./bridge";
import { wellFormed } from "./wellFormed";
import type {
  AiAction,
  AiOutcome,
  AppInfo,
  Draft,
  DraftSaveOptions,
  DictationOutcome,
  FileDragEvent,
  HistoryEntry,
  InputDevice,
  KeyGroup,
  KeyStatus,
  KeyStoredStatus,
  LlmProvider,
  ReadOutcome,
  RecordingInfo,
  SendSource,
  Settings,
  SpeechProgress,
  SttProvider,
  Summary,
  TtsProvider,
  UiLanguage,
  UnsentRecording,
  Unsubscribe,
  Voice,
} from "./types";

export const EVENTS = {
  dictationToggle: "dictation://toggle",
  dictationStop: "dictation://stop",
  recordingLevel: "recording://level",
  speechProgress: "speech://progress",
  livePartial: "live://partial",
  unsentChanged: "unsent://changed",
  draftWrite: "draft://write",
  draftWaiting: "draft://waiting",
} as const;

// Every command's arguments are made well-formed here, once, so that no
// text of the page can make the back-end refuse a message whole.
async function call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = await bridge();
  return (await b.invoke(command, wellFormed(args))) as T;
}

// The page-side handler is cut off at once when the caller unsubscribes; the
// shell's registration is dropped afterwards, in the background.
async function subscribe(event: string, handler: (payload: unknown) => void): Promise<Unsubscribe> {
  const b = await bridge();
  let active = true;
  const unlisten = await b.listen(event, (payload) => {
    if (active) handler(payload);
  });
  return () => {
    if (!active) return;
    active = false;
    void Promise.resolve()
      .then(() => unlisten())
      .catch(() => undefined);
  };
}

async function subscribeFileDrag(handler: (e: FileDragEvent) => void): Promise<Unsubscribe> {
  const b = await bridge();
  let active = true;
  const off = b.onFileDrag((e) => {
    if (!active) return;
    switch (e.type) {
      case "drop":
        handler({ kind: "drop", paths: [...(e.paths ?? [])] });
        break;
      case "leave":
        handler({ kind: "leave" });
        break;
      case "enter":
      case "over":
        handler({ kind: "over" });
        break;
    }
  });
  return () => {
    if (!active) return;
    active = false;
    off();
  };
}

// Only the options given travel, so a plain write sends {draft} alone.
function draftSaveArgs(draft: Draft, { answered, flush, final, unread }: DraftSaveOptions): Record<string, unknown> {
  const args: Record<string, unknown> = { draft };
  if (answered !== undefined && answered.length > 0) args.answered = answered;
  if (flush !== undefined) args.flush = flush;
  if (final === true) args.final = true;
  if (unread === true) args.unread = true;
  return args;
}

function requestNumber(payload: unknown): number | null {
  const request = (payload as { request?: unknown } | null)?.request;
  return typeof request === "number" && Number.isFinite(request) ? request : null;
}

export const ipcClient = {
  appInfo: () => call<AppInfo>("app_info"),
  getSettings: () => call<Settings>("settings_get"),
  setSettings: (settings: Settings) => call<Settings>("settings_set", { settings }),
  setConsent: (consent: boolean | null) => call<Settings>("consent_set", { consent }),
  uiLanguageApplied: (language: UiLanguage) => call<null>("ui_language_applied", { language }),
  hideWindow: () => call<null>("window_hide"),
  setShortcut: (accelerator: string | null) => call<AppInfo>("shortcut_set", { accelerator }),
  audioDevices: () => call<InputDevice[]>("audio_devices"),
  startRecording: () => call<null>("recording_start"),
  stopRecording: () => call<RecordingInfo>("recording_stop"),
  sendDictation: (source: SendSource) => call<DictationOutcome>("dictation_send", { source }),
  discardDictation: (id: number) => call<null>("dictation_discard", { id }),
  unsentList: () => call<UnsentRecording[]>("unsent_list"),
  unsentDelete: (id: string) => call<null>("unsent_delete", { id }),
  pickFile: (title: string) => call<RecordingInfo | null>("file_pick", { title }),
  openFile: (path: string) => call<RecordingInfo>("file_open", { path }),
  keysStatus: () => call<KeyStoredStatus[]>("keys_status"),
  saveKey: (group: KeyGroup, key: string) => call<KeyStatus>("key_save", { group, key }),
  checkKey: (group: KeyGroup) => call<KeyStatus>("key_check", { group }),
  deleteKey: (group: KeyGroup) => call<null>("key_delete", { group }),
  openKeyPage: (group: KeyGroup) => call<null>("key_page_open", { group }),
  openLoginItems: () => call<null>("login_items_open"),
  sttModels: (provider: SttProvider) => call<string[]>("stt_models", { provider }),
  aiRun: (action: AiAction, text: string) => call<AiOutcome>("ai_run", { action, text }),
  aiSummary: (text: string) => call<Summary | null>("ai_summary", { text }),
  llmModels: (provider: LlmProvider) => call<string[]>("llm_models", { provider }),
  speechRead: (text: string) => call<ReadOutcome>("speech_read", { text }),
  speechStop: () => call<null>("speech_stop"),
  speechPause: () => call<null>("speech_pause"),
  speechResume: () => call<null>("speech_resume"),
  ttsVoices: (provider: TtsProvider) => call<Voice[]>("tts_voices", { provider }),
  pickTextFile: (title: string) => call<string | null>("text_pick", { title }),
  historyList: () => call<HistoryEntry[]>("history_list"),
  historyAdd: (text: string) => call<unknown>("history_add", { text }),
  historyDelete: (id: number) => call<null>("history_delete", { id }),
  historyClear: () => call<null>("history_clear"),
  draftSave: (draft: Draft, options: DraftSaveOptions = {}) =>
    call<null | { held: true }>("draft_save", draftSaveArgs(draft, options)),
  /** The fields changed: the back-end counts their texts as unwritten until a
   * write made after this note has landed (no texts travel with it). */
  draftChanged: () => call<null>("draft_changed"),
  /** `held`: some of the texts are the back-end's in memory, on no disk yet. */
  draftTake: () => call<(Draft & { held?: boolean }) | null>("draft_take"),
  windowMarkRestart: (version: string) => call<null>("window_mark_restart", { version }),
  windowUnmarkRestart: () => call<null>("window_unmark_restart"),

  onDictationToggle: (handler: () => void) => subscribe(EVENTS.dictationToggle, () => handler()),
  onDictationStop: (handler: () => void) => subscribe(EVENTS.dictationStop, () => handler()),
  /** Recordings were kept out of this page's sight (an earlier page's, or a
   * send or stop of one that ended): the list of kept recordings is stale. */
  onUnsentChanged: (handler: () => void) => subscribe(EVENTS.unsentChanged, () => handler()),
  /** The back-end is ending and asks for the texts now; the handler gets the
   * request's number (null when the payload carries none). */
  onDraftWrite: (handler: (request: number | null) => void) =>
    subscribe(EVENTS.draftWrite, (p) => handler(requestNumber(p))),
  /** The page's take waits for the keychain: earlier texts are held until it answers. */
  onDraftWaiting: (handler: () => void) => subscribe(EVENTS.draftWaiting, () => handler()),
  onRecordingLevel: (handler: (level: number) => void) =>
    subscribe(EVENTS.recordingLevel, (p) => handler(p as number)),
  onSpeechProgress: (handler: (progress: SpeechProgress) => void) =>
    subscribe(EVENTS.speechProgress, (p) => handler(p as SpeechProgress)),
  onLivePartial: (handler: (text: string) => void) => subscribe(EVENTS.livePartial, (p) => handler(p as string)),
  onFileDrag: (handler: (e: FileDragEvent) => void) => subscribeFileDrag(handler),
};

export type IpcClient = typeof ipcClient;
