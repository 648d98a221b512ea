// Turns whatever a failed call delivers into one CommandError record.
import { ERROR_KINDS, KEY_GROUPS } from "./tables";
import type { CommandError, ErrorKind, KeyGroup, UnsentRecording } from "./types";

/** The codes that have a sentence of their own under `errors.codes`. */
export const KNOWN_ERROR_CODES: ReadonlySet<string> = new Set([
  "noDevice",
  "deviceGone",
  "permissionDenied",
  "busy",
  "device",
  "notRecording",
  "empty",
  "noRecording",
  "alreadySending",
  "missingKey",
  "damaged",
  "emptyText",
  "consentDeclined",
  "declined",
  "noAnswer",
  "playback",
  "notTextFile",
  "textTooLarge",
  "notText",
  "notAudio",
  "fileUnreadable",
  "fileUnsupported",
  "fileNoAudio",
  "fileDamaged",
  "noTranscript",
  "invalidKey",
  "forbidden",
  "rateLimited",
  "overloaded",
  "timeout",
  "quota",
  "network",
  "api",
  "badAnswer",
  "noLanguage",
  "keychain",
  "emptyKey",
  "storage",
  "draftTooLarge",
  "locked",
  "shortcutInvalid",
  "shortcutNeedsModifier",
  "shortcutReserved",
  "shortcutTaken",
]);

type Loose = Record<string, unknown>;

function isObject(v: unknown): v is Loose {
  return typeof v === "object" && v !== null;
}

function isKept(v: unknown): v is UnsentRecording & Loose {
  return isObject(v) && typeof v.id === "string" && typeof v.createdAt === "number" && typeof v.seconds === "number";
}

function asText(value: unknown): string {
  if (value instanceof Error) return value.message;
  if (typeof value === "string") return value;
  try {
    return String(value);
  } catch {
    // An object without a usable text form (e.g. a null-prototype record).
    return Object.prototype.toString.call(value);
  }
}

export function normalizeError(value: unknown): CommandError {
  if (
    isObject(value) &&
    "kind" in value &&
    "message" in value &&
    typeof value.message === "string" &&
    typeof value.kind === "string" &&
    (ERROR_KINDS as readonly string[]).includes(value.kind)
  ) {
    const out: CommandError = { kind: value.kind as ErrorKind, message: value.message };
    if (typeof value.code === "string") out.code = value.code;
    if (typeof value.detail === "string") out.detail = value.detail;
    if (typeof value.group === "string" && (KEY_GROUPS as readonly string[]).includes(value.group)) {
      out.group = value.group as KeyGroup;
    }
    if (isKept(value.kept)) out.kept = value.kept;
    if (typeof value.pending === "number") out.pending = value.pending;
    if (value.held === true) out.held = true;
    if (Array.isArray(value.recordings)) out.recordings = value.recordings.filter(isKept);
    return out;
  }
  return { kind: "app", message: asText(value) };
}

/** Whether the back-end refused a call's arguments before its command ran
 * (answered as a plain text "invalid args `{key}` for command `{name}`: ...").
 * Sent again unchanged, the same arguments are refused again. */
export function argumentsRefused(value: unknown): boolean {
  const error = normalizeError(value);
  return error.kind === "app" && error.code === undefined && error.message.startsWith("invalid args `");
}
