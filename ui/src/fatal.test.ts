// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { escapeHtml, fatalFallback } from "./fatal";

afterEach(() => {
  document.body.innerHTML = "";
});

describe("last-resort display", () => {
  it.each([
    ["a<b>&c", "a&lt;b&gt;&amp;c"],
    ["<<>>", "&lt;&lt;&gt;&gt;"],
    ["plain", "plain"],
  ])("escapes %j", (input, out) => {
    expect(escapeHtml(input)).toBe(out);
  });

  it("fills an empty root with the card, the place and the escaped error", () => {
    document.body.innerHTML = '<div id="root"></div>';
    const err = new TypeError("x <script>");
    fatalFallback("mount", err);
    const root = document.getElementById("root")!;
    expect(root.textContent).toContain("O Quorvane não conseguiu iniciar");
    expect(root.textContent).toContain("v0.5.53 · mount");
    expect(root.querySelector("pre")!.textContent).toMatch(/^TypeError: x <script>\n\n/);
    expect(root.querySelector("script")).toBeNull();
    expect(root.querySelector("button")!.textContent).toBe("Recarregar");
  });

  it("leaves a page that has rendered alone", () => {
    document.body.innerHTML = '<div id="root"><div class="app">ok</div></div>';
    fatalFallback("window.error", "boom");
    expect(document.getElementById("root")!.innerHTML).toBe('<div class="app">ok</div>');
  });

  it("shows a plain value as text", () => {
    document.body.innerHTML = '<div id="root"></div>';
    fatalFallback("unhandledrejection", "motivo <x>");
    expect(document.querySelector("pre")!.textContent).toBe("motivo <x>");
  });
});
