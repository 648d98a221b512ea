import { describe, expect, it } from "vitest";
import { insertAtSelection, joinWithSpace, trimWhitespace } from "../../src/dictation/text";

describe("insertAtSelection", () => {
  it.each([
    ["caret inside a text", "Hello world", " there ", { start: 5, end: 5 }, "Hello there world", 11],
    ["nothing remembered: append", "Hello", "again", null, "Hello again", 11],
    ["after a line break: no space", "Hello\n", "again", null, "Hello\nagain", 11],
    ["a selection is replaced", "abc def", "xyz", { start: 0, end: 3 }, "xyz def", 3],
    ["a selection beyond a shorter text is clamped", "Hi", "there", { start: 9, end: 12 }, "Hi there", 8],
    ["an end before the start is raised", "abcdef", "X", { start: 3, end: 1 }, "abc X def", 5],
    ["into an empty field", "", "  Hello  ", null, "Hello", 5],
    ["spaces from the neighbours even when the insertion is blank", "ab", "   ", { start: 1, end: 1 }, "a  b", 2],
    ["a no-break space counts as whitespace", "Hello\u00a0", "x", null, "Hello\u00a0x", 7],
    ["offsets in UTF-16 units", "😀b", "a", { start: 2, end: 2 }, "😀 a b", 4],
  ])("%s", (_name, current, insertion, selection, text, caret) => {
    expect(insertAtSelection(current, insertion, selection)).toStrictEqual({ text, caret });
  });
});

describe("joinWithSpace and trimming", () => {
  it.each([
    ["old", "new", "old new"],
    ["old ", "new", "old new"],
    ["old", " new", "old new"],
    ["", "new", "new"],
    ["old", "", "old"],
    ["old\u3000", "new", "old\u3000new"],
  ])("joinWithSpace(%j, %j) = %j", (a, b, expected) => {
    expect(joinWithSpace(a, b)).toBe(expected);
  });

  it("trims exactly the listed whitespace", () => {
    expect(trimWhitespace("\t\n\v\f\r \u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000\ufeffx\ufeff ")).toBe("x");
    expect(trimWhitespace("\u200bx\u0085")).toBe("\u200bx\u0085");
  });
});
