// A section in a chunk of its own: shown once its chunk is there, mounted
// once, at once when it was fetched before it was opened, and fetched again
// after a failed fetch; a chunk that does not load leaves a notice in the
// part's place and the page around it.
import { describe, expect, it, vi } from "vitest";
import { act, render, screen } from "@testing-library/react";
import { useEffect } from "react";
import { lazyPart } from "../../src/layout/lazyParts";

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

let mounts = 0;
function Pane({ label }: { label: string }) {
  useEffect(() => {
    mounts++;
  }, []);
  return <p>{label}</p>;
}

describe("lazyPart", () => {
  it("opened before its chunk arrived: a placeholder, then the part, mounted once across later renders", async () => {
    mounts = 0;
    const chunk = deferred<typeof Pane>();
    const { Part } = lazyPart(() => chunk.promise);
    const view = render(<Part label="first" />);
    expect(screen.queryByText("first")).toBeNull();
    await act(async () => chunk.resolve(Pane));
    expect(screen.getByText("first")).toBeTruthy();
    view.rerender(<Part label="second" />);
    expect(screen.getByText("second")).toBeTruthy();
    expect(mounts).toBe(1);
  });

  it("fetched before it is opened: shown in the very first render", async () => {
    const load = vi.fn(() => Promise.resolve(Pane));
    const { Part, preload } = lazyPart(load);
    await preload();
    await preload();
    render(<Part label="ready" />);
    expect(screen.getByText("ready")).toBeTruthy();
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("a failed fetch is tried again by the next one", async () => {
    const load = vi.fn<() => Promise<typeof Pane>>().mockRejectedValueOnce(new Error("gone")).mockResolvedValue(Pane);
    const { Part, preload } = lazyPart(load);
    await expect(preload()).rejects.toThrow("gone");
    await preload();
    render(<Part label="after a retry" />);
    expect(screen.getByText("after a retry")).toBeTruthy();
    expect(load).toHaveBeenCalledTimes(2);
  });

  it("a chunk that does not load: the notice with the way to load the page again, the rest stays", async () => {
    const chunk = deferred<typeof Pane>();
    const { Part } = lazyPart(() => chunk.promise);
    const failures = vi.spyOn(console, "error").mockImplementation(() => {});
    render(
      <div>
        <p>the title bar</p>
        <Part label="never" />
      </div>,
    );
    await act(async () => chunk.reject(new TypeError("Failed to fetch dynamically imported module")));
    expect(screen.getByRole("alert").textContent).toContain("This part of Talvio could not be loaded.");
    expect(screen.getByRole("button", { name: "Load Talvio again" })).toBeTruthy();
    expect(screen.getByText("the title bar")).toBeTruthy();
    failures.mockRestore();
  });
});
