import { describe, expect, it } from "vitest";
import { act, renderHook } from "@testing-library/react";
import { i18n } from "../../src/i18n/i18n";
import { normalizeError } from "../../src/ipc/errors";
import { formatError, useErrorText } from "../../src/ipc/useErrorText";

const kept = { id: "u-1", createdAt: 1700000000, seconds: 4 };
const t = (...a: Parameters<typeof i18n.t>) => i18n.t(...a);

describe("useErrorText formatting (English)", () => {
  it.each([
    ["a plain-text rejection", "command not granted", "Something went wrong: command not granted"],
    ["emptyKey, nothing appended", { kind: "keys", message: "the key is empty", code: "emptyKey" }, "The key is empty."],
    [
      "missingKey names the key group",
      { kind: "dictation", message: "no API key is stored for google", code: "missingKey", group: "google" },
      "Add a key for Google in Settings, under Keys, first.",
    ],
    [
      "missingKey with a group that is no key group names nothing",
      { kind: "dictation", message: "m", code: "missingKey", group: "gemini" },
      "Add a key for  in Settings, under Keys, first.",
    ],
    [
      "pending 0 appends the waiting sentence",
      { kind: "dictation", message: "m", code: "network", pending: 0 },
      "The service could not be reached. Check your connection. The recording is waiting. Send it again or discard it.",
    ],
    [
      "kept wins over pending",
      { kind: "dictation", message: "m", code: "network", pending: 2, kept },
      "The service could not be reached. Check your connection. The recording is waiting under History, Not sent.",
    ],
    [
      "a held recording names the storage failure, not the send's reason, and where the recording waits",
      {
        kind: "dictation",
        message: "could not read or write kept recordings in /d/unsent: No space left on device",
        code: "storage",
        detail: "the provider answered 500: boom",
        held: true,
      },
      "Could not read or write the data: could not read or write kept recordings in /d/unsent: No space left on device The recording is waiting under History, Not sent.",
    ],
    [
      "a kept record with a text seconds is dropped",
      { kind: "dictation", message: "m", code: "network", kept: { ...kept, seconds: "4" } },
      "The service could not be reached. Check your connection.",
    ],
    [
      "settings without code",
      { kind: "settings", message: "could not read or write the settings file /x/settings.json: disk full" },
      "Could not save the settings: could not read or write the settings file /x/settings.json: disk full",
    ],
    ["an empty detail fills {{message}}", { kind: "speech", message: "m", code: "playback", detail: "" }, "The sound could not be played: "],
    [
      "the detail wins over the message",
      { kind: "file", message: "the file could not be opened: x", code: "fileUnreadable", detail: "No such file" },
      "The file could not be opened: No such file",
    ],
    ["an unknown kind falls back to the general sentence", { kind: "network", message: "m" }, "Something went wrong: [object Object]"],
    ["an unknown code of kind settings", { kind: "settings", message: "m", code: "nope" }, "Could not save the settings: m"],
    ["an empty code falls back by kind", { kind: "keys", message: "m", code: "" }, "Something went wrong: m"],
    ["a runtime error", new Error("x"), "Something went wrong: x"],
    [
      "values are inserted as they are",
      { kind: "app", message: `<b>&amp; "q" /a/b {{name}} $t(nav.label)` },
      `Something went wrong: <b>&amp; "q" /a/b {{name}} $t(nav.label)`,
    ],
  ])("%s", (_name, failure, expected) => {
    expect(formatError(t as never, normalizeError(failure))).toBe(expected);
  });

  it("follows the interface language", async () => {
    const e = normalizeError({ kind: "dictation", message: "m", code: "missingKey", group: "openai", kept });
    await i18n.changeLanguage("de");
    expect(formatError(t as never, e)).toBe(
      "Hinterleg zuerst in den Einstellungen unter „Schlüssel“ einen Schlüssel für OpenAI. Die Aufnahme wartet im Verlauf unter „Nicht gesendet“.",
    );
    await i18n.changeLanguage("es");
    expect(formatError(t as never, e)).toBe(
      "Primero añade una clave para OpenAI en Ajustes, en «Claves». La grabación espera en el historial, en «Sin enviar».",
    );
  });
});

describe("useErrorText", () => {
  it("keeps its identity until the language changes", async () => {
    const { result, rerender } = renderHook(() => useErrorText());
    const first = result.current;
    rerender();
    expect(result.current).toBe(first);
    await act(async () => {
      await i18n.changeLanguage("de");
    });
    expect(result.current).not.toBe(first);
    expect(result.current(normalizeError({ kind: "audio", message: "m", code: "busy" }))).toBe(
      "Eine andere App nutzt gerade das Mikrofon.",
    );
  });
});
