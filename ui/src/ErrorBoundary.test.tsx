// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ErrorBoundary } from "./ErrorBoundary";

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  document.body.innerHTML = "";
  vi.restoreAllMocks();
});

function Thrower({ value }: { value: unknown }): never {
  throw value;
}

describe("error boundary", () => {
  it.each([
    ["an error", new TypeError("quebrou"), /^TypeError: quebrou\n\n/],
    ["a plain value", "motivo", /^Error: motivo\n\n/],
  ])("shows %s with its name, message and stack", (_n, value, head) => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const el = document.createElement("div");
    document.body.appendChild(el);
    const root = createRoot(el);
    act(() =>
      root.render(
        <ErrorBoundary>
          <Thrower value={value} />
        </ErrorBoundary>,
      ),
    );
    expect(el.textContent).toContain("O Quorvane encontrou um erro na interface");
    expect(el.querySelector("pre")!.textContent).toMatch(head);
    expect(el.querySelector("button")!.textContent).toBe("Recarregar");
    act(() => root.unmount());
  });
});
