import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { AppContextProvider } from "../../src/app/AppContext";
import { CopyAfterProvider } from "../../src/dictation/copyAfter";
import { DictationProvider, useDictation } from "../../src/dictation/DictationProvider";
import { SummaryProvider } from "../../src/dictation/summary";
import type { AiOutcome, Summary } from "../../src/ipc/types";
import { DictationScreen } from "../../src/screens/DictationScreen";
import { UpdateHoldProvider, useUpdateHeld } from "../../src/updates/holds";
import { defaultAppInfo, defaultSettings } from "../support/records";
import { deferred, FakeBridge, uninstallBridge, type Deferred } from "../support/fakeBridge";

let fake: FakeBridge;
let runs: Deferred<AiOutcome>[];
let summary: Summary | null;
beforeEach(() => {
  runs = [];
  summary = null;
  fake = new FakeBridge().install();
  let id = 1;
  fake
    .on("ui_language_applied", () => null)
    .on("unsent_list", () => [])
    .on("audio_devices", () => [])
    .on("recording_start", () => null)
    .on("recording_stop", () => ({ id: id++, seconds: 2 }))
    .on("dictation_send", () => ({ kind: "transcribed", text: "spoken words" }))
    .on("ai_summary", () => summary)
    .on("consent_set", (a) => defaultSettings({ dataProcessingConsent: a.consent as boolean }))
    .on("ai_run", () => {
      const d = deferred<AiOutcome>();
      runs.push(d);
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
  return null;
}

async function mount(settings = defaultSettings()) {
  render(
    <AppContextProvider initialSettings={settings} initialAppInfo={defaultAppInfo()}>
      <DictationProvider>
        <UpdateHoldProvider>
          <SummaryProvider>
            <CopyAfterProvider>
              <Grab />
              <DictationScreen onShowHistory={() => undefined} />
            </CopyAfterProvider>
          </SummaryProvider>
        </UpdateHoldProvider>
      </DictationProvider>
    </AppContextProvider>,
  );
  await settle();
}

const aiButton = () => screen.getByRole("button", { name: "AI actions" });
const panel = () => within(screen.getByRole("region", { name: "AI actions" }));
const openPanel = () => act(() => fireEvent.click(aiButton()));
const field = () => screen.getByRole("textbox", { name: "Dictated text" }) as HTMLTextAreaElement;
const sent = () => fake.callsOf("ai_run").map((c) => c.args);

async function answer(i: number, outcome: AiOutcome) {
  await act(async () => runs[i].resolve(outcome));
}

describe("AiActionsPanel", () => {
  it("takes the summary's place: opening focuses its heading and hides the summary, Close brings both back", async () => {
    summary = { summary: "In short.", points: [], todos: [] };
    await mount();
    await act(async () => dict.toggle());
    await settle();
    await act(async () => dict.toggle());
    await settle();
    expect(screen.getByRole("region", { name: "Summary" })).toBeTruthy();
    openPanel();
    expect(screen.queryByRole("region", { name: "Summary" })).toBeNull();
    expect(document.activeElement).toBe(panel().getByRole("heading", { name: "AI actions" }));
    expect(aiButton().getAttribute("aria-expanded")).toBe("true");
    fireEvent.click(panel().getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("region", { name: "AI actions" })).toBeNull();
    expect(screen.getByRole("region", { name: "Summary" })).toBeTruthy();
    expect(document.activeElement).toBe(aiButton());
  });

  it("the twelve actions in order; with a blank text they and Go rest and send nothing", async () => {
    await mount();
    act(() => dict.setText("   "));
    openPanel();
    expect(panel().getByText("Dictate something or type a text first.")).toBeTruthy();
    const actions = panel()
      .getAllByRole("button")
      .slice(1, 13)
      .map((b) => [b.textContent, b.getAttribute("aria-disabled")]);
    expect(actions.map(([label]) => label)).toStrictEqual([
      "Summarize", "Find to-dos", "Rewrite", "Friendlier", "Key points", "Translate",
      "More formal", "Simplify", "Meeting minutes", "Email reply", "Blog post", "Social post",
    ]);
    expect(actions.every(([, off]) => off === "true")).toBe(true);
    fireEvent.change(panel().getByRole("textbox", { name: "Your own instruction" }), { target: { value: "do it" } });
    expect(panel().getByRole("button", { name: "Go" }).getAttribute("aria-disabled")).toBe("true");
    await act(async () => fireEvent.click(panel().getByRole("button", { name: "Summarize" })));
    await act(async () => fireEvent.submit(panel().getByRole("button", { name: "Go" }).closest("form")!));
    expect(sent()).toStrictEqual([]);
  });

  it("own instruction: sent trimmed beside the untrimmed text; spaces only send nothing", async () => {
    await mount();
    act(() => dict.setText("  my text "));
    openPanel();
    const input = panel().getByRole("textbox", { name: "Your own instruction" });
    fireEvent.change(input, { target: { value: "   " } });
    expect(panel().getByRole("button", { name: "Go" }).getAttribute("aria-disabled")).toBe("true");
    await act(async () => fireEvent.submit(input.closest("form")!));
    expect(sent()).toStrictEqual([]);
    fireEvent.change(input, { target: { value: "  shorter please " } });
    await act(async () => fireEvent.submit(input.closest("form")!));
    expect(sent()).toStrictEqual([{ action: { kind: "custom", instruction: "shorter please" }, text: "  my text " }]);
    expect((input as HTMLInputElement).value).toBe("  shorter please ");
  });

  it("two quick clicks send one request; while it runs the panel says so and holds the update", async () => {
    await mount();
    act(() => dict.setText("text"));
    openPanel();
    await act(async () => {
      fireEvent.click(panel().getByRole("button", { name: "Summarize" }));
      fireEvent.click(panel().getByRole("button", { name: "Rewrite" }));
    });
    expect(sent()).toStrictEqual([{ action: { kind: "summarize" }, text: "text" }]);
    expect(panel().getByText("The AI is working…")).toBeTruthy();
    expect(held).toBe(true);
    await act(async () => runs[0].reject({ kind: "ai", message: "m", code: "declined" }));
    expect(held).toBe(false);
    expect(panel().getByRole("button", { name: "Rewrite" }).getAttribute("aria-disabled")).toBe("false");
  });

  it("Replace, then Replace again changes nothing; Insert withdraws Replace; Copy takes the answer", async () => {
    await mount();
    act(() => dict.setText("draft"));
    openPanel();
    await act(async () => fireEvent.click(panel().getByRole("button", { name: "Rewrite" })));
    await answer(0, { kind: "done", text: "Better draft" });
    expect(held).toBe(true);
    fireEvent.click(panel().getByRole("button", { name: "Replace" }));
    expect([field().value, held]).toStrictEqual(["Better draft", false]);
    fireEvent.click(panel().getByRole("button", { name: "Replace" }));
    expect(field().value).toBe("Better draft");
    fireEvent.click(panel().getByRole("button", { name: "Insert" }));
    expect(field().value).toBe("Better draft Better draft");
    expect(panel().queryByRole("button", { name: "Replace" })).toBeNull();
    expect(panel().getByText(/The text has changed since the AI got it/)).toBeTruthy();
    // a new answer, taken by Copy
    await act(async () => fireEvent.click(panel().getByRole("button", { name: "Simplify" })));
    await answer(1, { kind: "done", text: "Simple" });
    fake.api.clipboard.writeText = () => Promise.reject("clipboard refused");
    await act(async () => fireEvent.click(panel().getByRole("button", { name: "Copy text" })));
    expect(panel().getByText("Something went wrong: clipboard refused")).toBeTruthy();
    expect(held).toBe(true);
    fake.api.clipboard.writeText = async () => undefined;
    await act(async () => fireEvent.click(panel().getByRole("button", { name: "Copy text" })));
    expect(panel().queryByText(/clipboard refused/)).toBeNull();
    expect(held).toBe(false);
  });

  it("typing while an action runs: the answer comes without Replace, Insert still works", async () => {
    await mount();
    act(() => dict.setText("one"));
    openPanel();
    await act(async () => fireEvent.click(panel().getByRole("button", { name: "Translate" })));
    fireEvent.change(field(), { target: { value: "one two" } });
    await answer(0, { kind: "done", text: "uno\ndos" });
    expect(panel().queryByRole("button", { name: "Replace" })).toBeNull();
    expect(panel().getByText(/The text has changed/)).toBeTruthy();
    fireEvent.click(panel().getByRole("button", { name: "Insert" }));
    expect(field().value).toContain("uno\ndos");
  });

  it.each([
    ["Allow with text runs the same action again", "Allow", "text", 2, "running"],
    ["Allow after the field was cleared returns to idle", "Allow", "", 1, "idle"],
    ["Don't send returns to idle", "Don't send", "text", 1, "idle"],
  ])("consent: %s", async (_, choice, textThen, requests, end) => {
    await mount(defaultSettings({ ai: { provider: "anthropic", models: {}, responseLanguage: "auto", autoSummary: true } }));
    act(() => dict.setText("text"));
    openPanel();
    await act(async () => fireEvent.click(panel().getByRole("button", { name: "Email reply" })));
    await answer(0, { kind: "needsConsent" });
    expect(panel().getByText("Send your text to the AI?")).toBeTruthy();
    expect(panel().getByText(/currently Anthropic/)).toBeTruthy();
    expect(held).toBe(true);
    act(() => dict.setText(textThen));
    await act(async () => fireEvent.click(panel().getByRole("button", { name: choice })));
    await settle();
    expect(document.activeElement).toBe(panel().getByRole("heading", { name: "AI actions" }));
    expect(fake.callsOf("consent_set")[0].args).toStrictEqual({ consent: choice === "Allow" });
    expect(sent()).toHaveLength(requests);
    if (requests === 2) expect(sent()[1]).toStrictEqual({ action: { kind: "email" }, text: "text" });
    expect(panel().queryByText("The AI is working…") === null).toBe(end === "idle");
    expect(panel().queryByText("Send your text to the AI?")).toBeNull();
  });

  it("a failed consent answer shows its error", async () => {
    fake.on("consent_set", () => Promise.reject({ kind: "app", message: "disk full" }));
    await mount();
    act(() => dict.setText("text"));
    openPanel();
    await act(async () => fireEvent.click(panel().getByRole("button", { name: "Blog post" })));
    await answer(0, { kind: "needsConsent" });
    await act(async () => fireEvent.click(panel().getByRole("button", { name: "Allow" })));
    await settle();
    expect(panel().queryByText("Send your text to the AI?")).toBeNull();
    expect(panel().getByRole("button", { name: "Blog post" })).toBeTruthy();
    expect(panel().getByText("Something went wrong: disk full")).toBeTruthy();
  });

  it("closing while an action runs drops its late answer and the hold; reopening starts idle", async () => {
    await mount();
    act(() => dict.setText("text"));
    openPanel();
    fireEvent.change(panel().getByRole("textbox", { name: "Your own instruction" }), { target: { value: "x" } });
    await act(async () => fireEvent.click(panel().getByRole("button", { name: "Social post" })));
    fireEvent.click(panel().getByRole("button", { name: "Close" }));
    expect(held).toBe(false);
    openPanel();
    await answer(0, { kind: "done", text: "late answer" });
    expect(screen.queryByText("late answer")).toBeNull();
    expect(panel().queryByText("The AI is working…")).toBeNull();
    expect((panel().getByRole("textbox", { name: "Your own instruction" }) as HTMLInputElement).value).toBe("");
    // the flag of the closed panel does not block the new one
    await act(async () => fireEvent.click(panel().getByRole("button", { name: "Social post" })));
    expect(sent()).toHaveLength(2);
  });
});
