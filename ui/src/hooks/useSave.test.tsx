// @vitest-environment jsdom
// The form save hook in jsdom: the flag while a save runs, the error line after a failure and its
// clearing by the next save, and a save that ends after its form is gone.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useSave, type Save } from "./useSave";

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let box: HTMLDivElement;
let state: Save;
const errorText = vi.fn((e: unknown) => `falhou: ${String(e)}`);

function Form() {
  state = useSave(errorText);
  return null;
}

/** A save the test ends by hand. */
function pending() {
  let end!: (fail: boolean) => void;
  const run = () => new Promise<void>((ok, no) => (end = (fail) => (fail ? no("x") : ok())));
  return { run, end: (fail: boolean) => end(fail) };
}

beforeEach(() => {
  errorText.mockClear();
  box = document.createElement("div");
  root = createRoot(box);
  act(() => root.render(<Form />));
});
afterEach(() => act(() => root.unmount()));

describe("useSave", () => {
  it.each([
    { fails: false, error: null },
    { fails: true, error: "falhou: x" },
  ])("a save that fails=$fails is saving while it runs and shows $error after", async ({ fails, error }) => {
    await act(async () => state.setError("antes"));
    const p = pending();
    let done!: Promise<void>;
    await act(async () => void (done = state.save(p.run)));
    expect(state).toMatchObject({ saving: true, error: null });
    await act(async () => {
      p.end(fails);
      await done;
    });
    expect(state).toMatchObject({ saving: false, error });
  });

  it("a save that fails after the form is gone leaves its error line alone", async () => {
    const p = pending();
    let done!: Promise<void>;
    await act(async () => void (done = state.save(p.run)));
    act(() => root.render(<></>));
    await act(async () => {
      p.end(true);
      await done;
    });
    expect(errorText).not.toHaveBeenCalled();
  });
});
