import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, screen } from "@testing-library/react";
import { splitVariants, VocabularySettings } from "../../src/settings/VocabularySettings";
import type { VocabularyTerm } from "../../src/ipc/types";
import { defaultSettings } from "../support/records";
import { uninstallBridge, type FakeBridge } from "../support/fakeBridge";
import { mountBlock, sentSettings, settingsBridge, settle } from "./settingsHarness";

let fake: FakeBridge;
beforeEach(() => {
  fake = settingsBridge();
});
afterEach(() => uninstallBridge());

describe("splitVariants", () => {
  it.each([
    ["", []],
    [" , ,, ", []],
    [",Tal Vio,, Talvyo ,", ["Tal Vio", "Talvyo"]],
    ["a, A, a", ["a", "A", "a"]],
    ["one; two", ["one; two"]],
  ])("%j gives %j", (text, expected) => {
    expect(splitVariants(text)).toStrictEqual(expected);
  });
});

const withTerms = (vocabulary: VocabularyTerm[]) =>
  defaultSettings({ dictation: { ...defaultSettings().dictation, vocabulary } });
const termFields = () => screen.queryAllByLabelText("Term") as HTMLInputElement[];
const variantFields = () => screen.queryAllByLabelText("How it gets misheard (separated by commas)") as HTMLInputElement[];
const lastVocabulary = () => sentSettings(fake).at(-1)!.dictation.vocabulary;

describe("VocabularySettings", () => {
  it("adds a new term at the end; edits are stored on leaving a field and shown again normalised", async () => {
    mountBlock(<VocabularySettings />);
    expect(screen.getByText("No terms yet.")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByText("Add term")));
    await settle();
    expect(lastVocabulary()).toStrictEqual([{ term: "", variants: [], fuzzy: true }]);
    expect(screen.queryByText("No terms yet.")).toBeNull();

    const term = termFields()[0];
    fireEvent.change(term, { target: { value: "  Talvio  " } });
    await act(async () => fireEvent.blur(term));
    const variants = variantFields()[0];
    fireEvent.change(variants, { target: { value: ",Tal Vio,,  Talvyo ," } });
    await act(async () => fireEvent.blur(variants));
    await settle();
    expect(lastVocabulary()).toStrictEqual([{ term: "Talvio", variants: ["Tal Vio", "Talvyo"], fuzzy: true }]);
    expect(termFields()[0].value).toBe("Talvio");
    expect(variantFields()[0].value).toBe("Tal Vio, Talvyo");

    await act(async () => fireEvent.click(screen.getByRole("switch", { name: "Also fix words that are one or two letters off" })));
    await settle();
    expect(lastVocabulary()[0].fuzzy).toBe(false);
  });

  // Typing that normalises to the stored value brings no new entry back,
  // so the field must normalise itself on leaving.
  it.each([
    ["term", () => termFields()[0], " Talvio  ", "Talvio"],
    ["variants", () => variantFields()[0], "Tal Vio,Talvyo,", "Tal Vio, Talvyo"],
  ])("%s typed to what is stored already shows normalised after leaving the field", async (_, field, typed, shown) => {
    mountBlock(<VocabularySettings />, withTerms([{ term: "Talvio", variants: ["Tal Vio", "Talvyo"], fuzzy: true }]));
    fireEvent.change(field(), { target: { value: typed } });
    await act(async () => fireEvent.blur(field()));
    await settle();
    expect(lastVocabulary()).toStrictEqual([{ term: "Talvio", variants: ["Tal Vio", "Talvyo"], fuzzy: true }]);
    expect(field().value).toBe(shown);
  });

  it("leaving a term field without editing still saves once", async () => {
    mountBlock(<VocabularySettings />, withTerms([{ term: "A", variants: [], fuzzy: true }]));
    await act(async () => fireEvent.blur(termFields()[0]));
    await settle();
    expect(sentSettings(fake)).toHaveLength(1);
    expect(lastVocabulary()).toStrictEqual([{ term: "A", variants: [], fuzzy: true }]);
  });

  it("removing a term above shows the next term in the same row; removing the only term focuses Add term", async () => {
    mountBlock(
      <VocabularySettings />,
      withTerms([
        { term: "A", variants: ["a1"], fuzzy: true },
        { term: "B", variants: ["b1", "b2"], fuzzy: false },
      ]),
    );
    const removes = () => screen.getAllByText("Remove");
    removes()[0].focus();
    await act(async () => fireEvent.click(removes()[0]));
    await settle();
    expect(lastVocabulary()).toStrictEqual([{ term: "B", variants: ["b1", "b2"], fuzzy: false }]);
    expect(termFields().map((f) => f.value)).toStrictEqual(["B"]);
    expect(variantFields()[0].value).toBe("b1, b2");
    expect(document.activeElement).toBe(removes()[0]);

    await act(async () => fireEvent.click(removes()[0]));
    await settle();
    expect(screen.getByText("No terms yet.")).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByText("Add term"));
  });

  it("a failed save brings the stored term back into the field", async () => {
    fake.on("settings_set", () => Promise.reject({ kind: "settings", message: "disk full" }));
    mountBlock(<VocabularySettings />, withTerms([{ term: "A", variants: [], fuzzy: true }]));
    const term = termFields()[0];
    fireEvent.change(term, { target: { value: "Changed" } });
    await act(async () => fireEvent.blur(term));
    await settle();
    expect(termFields()[0].value).toBe("A");
  });
});
