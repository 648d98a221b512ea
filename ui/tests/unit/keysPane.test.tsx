import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { KeysPane, keyUsers } from "../../src/settings/KeysPane";
import { i18n } from "../../src/i18n/i18n";
import type { KeyGroup } from "../../src/ipc/types";
import { deferred, FakeBridge, uninstallBridge } from "../support/fakeBridge";

let fake: FakeBridge;
let stored: Record<string, boolean>;
beforeEach(() => {
  stored = { mistral: false, openai: false, google: false, elevenlabs: false, anthropic: false };
  fake = new FakeBridge().install();
  fake
    .on("keys_status", () => Object.entries(stored).map(([group, s]) => ({ group, stored: s })))
    .on("key_save", (a) => {
      stored[a.group as string] = true;
      return { status: "unchecked", reason: "the provider could not be reached: dns" };
    })
    .on("key_delete", (a) => {
      stored[a.group as string] = false;
      return null;
    })
    .on("key_page_open", () => null);
});
afterEach(() => uninstallBridge());

const settle = async () => {
  for (let i = 0; i < 6; i++) await act(async () => {});
};
const row = (name: string) => screen.getByLabelText(name).closest("div.flex-col") as HTMLElement;
const status = (name: string) => row(name).querySelector("output")!.textContent;
const button = (name: string, label: string) =>
  [...row(name).querySelectorAll("button")].find((b) => b.textContent === label)!;

describe("KeysPane", () => {
  it("lists who uses each key", () => {
    const t = i18n.t.bind(i18n);
    const lines = (["mistral", "openai", "google", "elevenlabs", "anthropic"] as KeyGroup[]).map((g) => keyUsers(t as never, g));
    expect(lines).toStrictEqual([
      "For Mistral (EU), AI with Mistral (EU), reading aloud with Mistral (EU)",
      "For OpenAI, AI with OpenAI, reading aloud with OpenAI",
      "For Gemini, Google Cloud, AI with Gemini, reading aloud with Gemini, reading aloud with Google Cloud",
      "For ElevenLabs, reading aloud with ElevenLabs",
      "For AI with Anthropic",
    ]);
  });

  it("a key of only spaces sends nothing; a key typed with spaces is sent as typed; an unreachable provider still stores it", async () => {
    render(<KeysPane />);
    await settle();
    const field = screen.getByLabelText("OpenAI") as HTMLInputElement;
    expect(field.type).toBe("password");
    fireEvent.change(field, { target: { value: "   " } });
    expect(button("OpenAI", "Save").getAttribute("aria-disabled")).toBe("true");
    fireEvent.submit(field.closest("form")!);
    expect(fake.callsOf("key_save")).toHaveLength(0);
    fireEvent.change(field, { target: { value: " sk-1 " } });
    await act(async () => fireEvent.submit(field.closest("form")!));
    await settle();
    expect(fake.callsOf("key_save")[0].args).toStrictEqual({ group: "openai", key: " sk-1 " });
    expect(field.value).toBe("");
    expect(status("OpenAI")).toBe("Could not check: the provider could not be reached: dns");
    expect(field.placeholder).toBe("Paste a new key to replace it");
  });

  it("a refused credential store: pane error, previous text, typed key kept", async () => {
    fake.on("key_save", () => Promise.reject({ kind: "keys", message: "m", code: "keychain", detail: "locked collection" }));
    render(<KeysPane />);
    await settle();
    const field = screen.getByLabelText("Mistral") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "k" } });
    await act(async () => fireEvent.submit(field.closest("form")!));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("The keychain refused: locked collection");
    expect(status("Mistral")).toBe("Not saved");
    expect(field.value).toBe("k");
  });

  it("Remove drops the check at once, then reads Not saved with Check and Remove off", async () => {
    stored.google = true;
    fake.on("key_check", () => ({ status: "valid" }));
    const removed = deferred<null>();
    fake.on("key_delete", () => removed.promise);
    render(<KeysPane />);
    await settle();
    await act(async () => fireEvent.click(button("Google", "Check")));
    await settle();
    expect(status("Google")).toBe("Works");
    fireEvent.click(button("Google", "Remove"));
    expect(status("Google")).toBe("Saved");
    stored.google = false;
    await act(async () => removed.resolve(null));
    await settle();
    expect(status("Google")).toBe("Not saved");
    expect([button("Google", "Check"), button("Google", "Remove")].map((b) => b.getAttribute("aria-disabled"))).toStrictEqual(["true", "true"]);
    expect((screen.getByLabelText("Google") as HTMLInputElement).placeholder).toBe("Paste your key");
  });

  it("a failed status load shows the error; Get a key and Save still work", async () => {
    let fail = true;
    fake.on("keys_status", () => (fail ? Promise.reject({ kind: "keys", message: "m", code: "keychain", detail: "x" }) : [{ group: "anthropic", stored: true }]));
    render(<KeysPane />);
    await settle();
    expect(screen.getByRole("alert")).toBeTruthy();
    await act(async () => fireEvent.click(button("Anthropic", "Get a key")));
    expect(fake.callsOf("key_page_open")[0].args).toStrictEqual({ group: "anthropic" });
    fail = false;
    const field = screen.getByLabelText("Anthropic");
    fireEvent.change(field, { target: { value: "k" } });
    await act(async () => fireEvent.submit(field.closest("form")!));
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
    expect((field as HTMLInputElement).placeholder).toBe("Paste a new key to replace it");
  });
});
