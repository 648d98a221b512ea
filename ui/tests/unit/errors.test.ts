import { existsSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { KNOWN_ERROR_CODES, normalizeError } from "../../src/ipc/errors";
import en from "../../src/i18n/locales/en.json";

const kept = { id: "u-1", createdAt: 1700000000, seconds: 4.2 };

describe("normalizeError", () => {
  it.each([
    ["a plain text", "unknown command foo", { kind: "app", message: "unknown command foo" }],
    ["an error of the runtime", new Error("x"), { kind: "app", message: "x" }],
    ["a TypeError", new TypeError("bad"), { kind: "app", message: "bad" }],
    ["an unknown kind", { kind: "network", message: "m" }, { kind: "app", message: "[object Object]" }],
    ["a message that is not a text", { kind: "audio", message: 3 }, { kind: "app", message: "[object Object]" }],
    ["null", null, { kind: "app", message: "null" }],
    ["undefined", undefined, { kind: "app", message: "undefined" }],
    ["a number", 42, { kind: "app", message: "42" }],
    ["a record without prototype", Object.create(null), { kind: "app", message: "[object Object]" }],
    [
      "all extras of the right type",
      { kind: "dictation", message: "m", code: "network", detail: "d", group: "openai", kept, pending: 3 },
      { kind: "dictation", message: "m", code: "network", detail: "d", group: "openai", kept, pending: 3 },
    ],
    [
      "an unknown code is kept",
      { kind: "keys", message: "m", code: "brandNew" },
      { kind: "keys", message: "m", code: "brandNew" },
    ],
    [
      "a group that is no key group is dropped alone",
      { kind: "dictation", message: "m", code: "missingKey", group: "gemini" },
      { kind: "dictation", message: "m", code: "missingKey" },
    ],
    ["pending 0 is kept", { kind: "dictation", message: "m", pending: 0 }, { kind: "dictation", message: "m", pending: 0 }],
    [
      "kept with a text seconds is dropped alone",
      { kind: "dictation", message: "m", code: "api", kept: { id: "u", createdAt: 1, seconds: "4" } },
      { kind: "dictation", message: "m", code: "api" },
    ],
    [
      "fields of the wrong type and unknown fields are dropped",
      { kind: "file", message: "m", code: 7, detail: null, group: 1, pending: "3", extra: true },
      { kind: "file", message: "m" },
    ],
    ["held true is kept", { kind: "dictation", message: "m", code: "storage", held: true }, { kind: "dictation", message: "m", code: "storage", held: true }],
    ["held that is not true is dropped", { kind: "dictation", message: "m", held: "yes" }, { kind: "dictation", message: "m" }],
    ["an empty detail is kept", { kind: "speech", message: "m", detail: "" }, { kind: "speech", message: "m", detail: "" }],
    [
      "recordings: what is a recording is taken over whole, held ones included; the rest is dropped",
      { kind: "unsent", message: "m", code: "storage", recordings: [kept, { id: 3 }, null, { ...kept, id: "u-2", held: true }] },
      { kind: "unsent", message: "m", code: "storage", recordings: [kept, { ...kept, id: "u-2", held: true }] },
    ],
    ["recordings that are no list are dropped", { kind: "unsent", message: "m", recordings: kept }, { kind: "unsent", message: "m" }],
  ])("%s", (_name, input, expected) => {
    expect(normalizeError(input)).toStrictEqual(expected);
  });

  it("takes a kept record over whole, extra fields included", () => {
    const k = { ...kept, note: "extra" };
    expect(normalizeError({ kind: "dictation", message: "m", kept: k }).kept).toStrictEqual(k);
  });
});

describe("KNOWN_ERROR_CODES", () => {
  it("has a sentence of its own for each code, and no other sentences", () => {
    expect(new Set(Object.keys(en.errors.codes))).toStrictEqual(new Set(KNOWN_ERROR_CODES));
    expect(KNOWN_ERROR_CODES.size).toBe(44);
  });

  // The back-end keeps the list of codes its CommandError can produce in one file.
  const codesFile = resolve(__dirname, "../../../desktop/src/common/error_codes.txt");
  it("equals the codes the back-end can send", () => {
    expect(existsSync(codesFile), `${codesFile} is missing`).toBe(true);
    const lines = readFileSync(codesFile, "utf8")
      .split("\n")
      .map((l) => l.trim())
      .filter((l) => l.length > 0);
    expect(lines.length).toBe(new Set(lines).size);
    expect(new Set(lines)).toStrictEqual(new Set(KNOWN_ERROR_CODES));
  });
});
