import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { FieldRow, RoundButton, SectionCard, SegmentedChoice, Switch, useDateFormat } from "../../src/controls/controls";
import { MicrophoneIcon } from "../../src/controls/icons";
import { i18n } from "../../src/i18n/i18n";

describe("RoundButton", () => {
  it("stays focusable while unavailable and does nothing on click, Enter or Space", () => {
    const onClick = vi.fn();
    const { rerender } = render(
      <RoundButton label="Record" onClick={onClick} disabled>
        <MicrophoneIcon />
      </RoundButton>,
    );
    const b = screen.getByRole("button", { name: "Record" });
    expect(b.getAttribute("aria-disabled")).toBe("true");
    expect(b.hasAttribute("disabled")).toBe(false);
    expect(b.title).toBe("Record");
    b.focus();
    expect(document.activeElement).toBe(b);
    fireEvent.click(b);
    fireEvent.keyDown(b, { key: "Enter" });
    fireEvent.keyDown(b, { key: " " });
    expect(onClick).not.toHaveBeenCalled();
    rerender(
      <RoundButton label="Record" onClick={onClick} expanded={false}>
        <MicrophoneIcon />
      </RoundButton>,
    );
    expect(b.getAttribute("aria-disabled")).toBe("false");
    expect(b.getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(b);
    expect(onClick).toHaveBeenCalledTimes(1);
  });

  it("icons are hidden from assistive technology and take the sizes passed in", () => {
    const { container } = render(<MicrophoneIcon width={12} height={12} className="x" />);
    const svg = container.querySelector("svg")!;
    expect([svg.getAttribute("aria-hidden"), svg.getAttribute("focusable")]).toStrictEqual(["true", "false"]);
    expect([svg.getAttribute("width"), svg.getAttribute("class"), svg.getAttribute("stroke-width")]).toStrictEqual(["12", "x", "1.8"]);
  });
});

describe("Switch and SegmentedChoice", () => {
  it("Switch reports its state and calls back with the opposite", () => {
    const onChange = vi.fn();
    const { rerender } = render(<Switch id="s" label="Keep history" checked onChange={onChange} />);
    const sw = screen.getByRole("switch", { name: "Keep history" });
    expect(sw.getAttribute("aria-checked")).toBe("true");
    fireEvent.click(sw);
    expect(onChange).toHaveBeenCalledWith(false);
    rerender(<Switch id="s" label="Keep history" checked={false} disabled onChange={onChange} />);
    expect((sw as HTMLButtonElement).disabled).toBe(true);
  });

  it("SegmentedChoice checks the matching option, none when nothing matches", () => {
    const onChange = vi.fn();
    const options = [
      { value: "system", label: "Same as system" },
      { value: "light", label: "Light" },
      { value: "dark", label: "Dark" },
    ];
    const { rerender } = render(<SegmentedChoice label="Appearance" value="light" options={options} onChange={onChange} />);
    const radios = screen.getAllByRole("radio") as HTMLInputElement[];
    expect(radios.map((r) => r.checked)).toStrictEqual([false, true, false]);
    expect(new Set(radios.map((r) => r.name)).size).toBe(1);
    expect(screen.getByRole("group", { name: "Appearance" })).toBeTruthy();
    fireEvent.click(screen.getByLabelText("Dark"));
    expect(onChange).toHaveBeenCalledWith("dark");
    rerender(<SegmentedChoice label="Appearance" value="sepia" options={options} onChange={onChange} />);
    expect(radios.map((r) => r.checked)).toStrictEqual([false, false, false]);
  });

  it("SectionCard and FieldRow label their contents", () => {
    render(
      <SectionCard title="History">
        <FieldRow label="Keep history" hint="Off: nothing is written." hintIsError htmlFor="h">
          <input id="h" />
        </FieldRow>
      </SectionCard>,
    );
    expect(screen.getByRole("region", { name: "History" })).toBeTruthy();
    expect(screen.getByLabelText("Keep history").id).toBe("h");
    expect(screen.getByText("Off: nothing is written.").className).toContain("text-error");
  });
});

describe("useDateFormat", () => {
  it("formats whole seconds in the interface language, renewed on a language change", async () => {
    const { result } = renderHook(() => useDateFormat());
    const first = result.current;
    const en = first(0);
    const epoch = new Date(0);
    expect(en).toContain(String(epoch.getFullYear()));
    expect(en).toBe(new Intl.DateTimeFormat("en", { dateStyle: "medium", timeStyle: "short" }).format(epoch));
    await act(async () => {
      await i18n.changeLanguage("de");
    });
    expect(result.current).not.toBe(first);
    expect(result.current(0)).toBe(new Intl.DateTimeFormat("de", { dateStyle: "medium", timeStyle: "short" }).format(epoch));
    expect(result.current(0)).not.toBe(en);
  });
});
