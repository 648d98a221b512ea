import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { AppContextProvider } from "../../src/app/AppContext";
import { DictationProvider, useDictation } from "../../src/dictation/DictationProvider";
import { SummaryPanel, SummaryProvider, summaryToText, useSummary } from "../../src/dictation/summary";
import { i18n } from "../../src/i18n/i18n";
import type { Summary } from "../../src/ipc/types";
import { UpdateHoldProvider, useUpdateHeld } from "../../src/updates/holds";
import { defaultAppInfo, defaultSettings } from "../support/records";
import { deferred, FakeBridge, uninstallBridge, type Deferred } from "../support/fakeBridge";

const S1: Summary = { summary: "First.", points: ["a", "a"], todos: [] };
const S2: Summary = { summary: "Second.", points: [], todos: ["call"] };

describe("summaryToText", () => {
  const labels = { points: "Key points", todos: "To-dos" };
  it.each([
    [{ summary: "S", points: ["p1", "p2"], todos: [] }, "S\n\nKey points\n- p1\n- p2"],
    [{ summary: "S", points: [], todos: ["t"] }, "S\n\nTo-dos\n- t"],
    [{ summary: "S", points: ["p"], todos: ["t"] }, "S\n\nKey points\n- p\n\nTo-dos\n- t"],
    [{ summary: "S", points: [], todos: [] }, "S"],
  ])("%j", (summary, text) => expect(summaryToText(summary, labels)).toBe(text));
});

let fake: FakeBridge;
let answers: Deferred<Summary | null>[];
beforeEach(() => {
  answers = [];
  fake = new FakeBridge().install();
  let id = 1;
  fake
    .on("ui_language_applied", () => null)
    .on("unsent_list", () => [])
    .on("recording_start", () => null)
    .on("recording_stop", () => ({ id: id++, seconds: 2 }))
    .on("dictation_send", (a) => ({ kind: "transcribed", text: `words ${(a.source as { id: number }).id}` }))
    .on("ai_summary", () => {
      const d = deferred<Summary | null>();
      answers.push(d);
      return d.promise;
    });
});
afterEach(() => uninstallBridge());

const settle = async () => {
  for (let i = 0; i < 6; i++) await act(async () => {});
};

let dict: ReturnType<typeof useDictation>;
let held = false;
function Grab() {
  dict = useDictation();
  held = useUpdateHeld();
  useSummary();
  return null;
}

function mount() {
  const onClosed = vi.fn();
  render(
    <AppContextProvider initialSettings={defaultSettings()} initialAppInfo={defaultAppInfo()}>
      <DictationProvider>
        <UpdateHoldProvider>
          <SummaryProvider>
            <Grab />
            <SummaryPanel onClosed={onClosed} />
          </SummaryProvider>
        </UpdateHoldProvider>
      </DictationProvider>
    </AppContextProvider>,
  );
  return { onClosed };
}

async function dictate() {
  await act(async () => dict.toggle());
  await settle();
  await act(async () => dict.toggle());
  await settle();
}

const panel = () => screen.queryByRole("region", { name: "Summary" });

describe("automatic summary", () => {
  it("asks for every transcript; a null answer shows nothing", async () => {
    mount();
    await settle();
    await dictate();
    expect(fake.callsOf("ai_summary")[0].args).toStrictEqual({ text: "words 1" });
    await act(async () => answers[0].resolve(null));
    expect(panel()).toBeNull();
    expect(held).toBe(false);
  });

  it("an answer for an older transcript is dropped; the hold lasts until both settle", async () => {
    mount();
    await settle();
    await dictate();
    await dictate();
    expect(answers).toHaveLength(2);
    expect(held).toBe(true);
    await act(async () => answers[1].resolve(S2));
    expect(panel()?.textContent).toContain("Second.");
    expect(held).toBe(true);
    await act(async () => answers[0].resolve(S1));
    expect(panel()?.textContent).toContain("Second.");
    expect(held).toBe(false);
  });

  it("a shown summary vanishes with the next transcript; Close, then the next one shows again", async () => {
    const { onClosed } = mount();
    await settle();
    await dictate();
    await act(async () => answers[0].resolve(S1));
    expect(panel()).not.toBeNull();
    expect(screen.getAllByRole("listitem").map((l) => l.textContent)).toStrictEqual(["a", "a"]);
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(panel()).toBeNull();
    expect(onClosed).toHaveBeenCalledTimes(1);
    await dictate();
    await act(async () => answers[1].resolve(S2));
    expect(panel()?.textContent).toContain("Second.");
    await dictate();
    expect(panel()).toBeNull();
  });

  it("Insert puts the text at the caret with the titles of the current language, and stays open", async () => {
    mount();
    await settle();
    await dictate();
    await act(async () => answers[0].resolve({ summary: "Kurz.", points: ["eins"], todos: [] }));
    await act(async () => {
      await i18n.changeLanguage("de");
    });
    fireEvent.click(screen.getByRole("button", { name: "Einfügen" }));
    expect(dict.text).toBe("words 1 Kurz.\n\nKernpunkte\n- eins");
    expect(panel()).toBeNull(); // labelled in German now
    expect(screen.getByRole("region", { name: "Zusammenfassung" })).toBeTruthy();
    expect(fake.callsOf("ai_summary")).toHaveLength(1); // an insertion is no transcript
  });

  it("a failure is dropped quietly", async () => {
    mount();
    await settle();
    await dictate();
    await act(async () => answers[0].reject({ kind: "ai", message: "m", code: "keychain" }));
    expect(panel()).toBeNull();
    expect(dict.error).toBeNull();
    expect(held).toBe(false);
  });
});
