import { describe, expect, it } from "vitest";
import { act, render, renderHook } from "@testing-library/react";
import { useState } from "react";
import { UpdateHoldProvider, useUpdateHeld, useUpdateHold } from "../../src/updates/holds";

describe("update holds", () => {
  it("two holders: held until both conditions are false; a holder that goes away ends its hold", () => {
    let setA!: (v: boolean) => void;
    let setB!: (v: boolean) => void;
    let setShowB!: (v: boolean) => void;
    let held = false;
    function Holder({ initial, expose }: { initial: boolean; expose: (s: (v: boolean) => void) => void }) {
      const [on, set] = useState(initial);
      expose(set);
      useUpdateHold(on);
      return null;
    }
    function Probe() {
      held = useUpdateHeld();
      return null;
    }
    function Tree() {
      const [showB, set] = useState(true);
      setShowB = set;
      return (
        <UpdateHoldProvider>
          <Holder initial expose={(s) => (setA = s)} />
          {showB && <Holder initial expose={(s) => (setB = s)} />}
          <Probe />
        </UpdateHoldProvider>
      );
    }
    render(<Tree />);
    expect(held).toBe(true);
    act(() => setA(false));
    expect(held).toBe(true);
    act(() => setB(false));
    expect(held).toBe(false);
    act(() => setB(true));
    expect(held).toBe(true);
    act(() => setShowB(false));
    expect(held).toBe(false);
  });

  it("outside a provider nothing is held", () => {
    const { result } = renderHook(() => {
      useUpdateHold(true);
      return useUpdateHeld();
    });
    expect(result.current).toBe(false);
  });
});
