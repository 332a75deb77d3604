// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setBridge, type Bridge } from "../bridge";
import { BANNER_CHECK_DELAY_MS } from "./logic";
import { UpdateBanner } from "./UpdateBanner";
import { mountBox, unmountBox } from "../mountBox.testing";

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const OFFER = { rid: 7, currentVersion: "0.5.53", version: "0.5.54", date: "2026-12-01T00:00:00Z", body: "x".repeat(300), rawJson: {} };

/** A desktop bridge whose updater answers from `script`; it records every command. */
function desktop(script: Record<string, (args?: Record<string, unknown>) => unknown>) {
  const calls: [string, Record<string, unknown> | undefined][] = [];
  const bridge: Bridge = {
    async invoke(cmd, args) {
      calls.push([cmd, args]);
      const fn = script[cmd];
      if (!fn) throw `${cmd} not allowed`;
      return fn(args);
    },
    listen: async () => () => undefined,
    openUrl: async () => undefined,
  };
  return { bridge, calls };
}

let root: Root;
let box: HTMLDivElement;
beforeEach(() => {
  vi.useFakeTimers();
  ({ box, root } = mountBox());
});
afterEach(() => {
  unmountBox({ box, root });
  setBridge(null);
  delete (window as { __QUORVANE__?: unknown }).__QUORVANE__;
  vi.useRealTimers();
});

/** Mounts the banner inside the desktop program (or not) and lets the check's delay pass. */
async function mount(inDesktop: boolean) {
  if (inDesktop) (window as { __QUORVANE__?: unknown }).__QUORVANE__ = {};
  await act(async () => root.render(<UpdateBanner />));
  await act(async () => vi.advanceTimersByTime(BANNER_CHECK_DELAY_MS - 1));
}
const flush = () => act(async () => vi.advanceTimersByTime(1));
const buttons = () => [...box.querySelectorAll("button")].map((b) => b.textContent);
const click = (name: string) =>
  act(async () => [...box.querySelectorAll("button")].find((b) => b.textContent === name)!.click());

describe("update banner", () => {
  it("checks once, 4 s after it mounts, and shows the offer with the first 100 characters of its notes", async () => {
    const d = desktop({ "plugin:updater|check": () => OFFER });
    setBridge(d.bridge);
    await mount(true);
    expect(d.calls).toEqual([]);
    await flush();
    expect(d.calls.map((c) => c[0])).toEqual(["plugin:updater|check"]);
    expect(box.querySelector(".update-banner")!.textContent).toBe(`Quorvane 0.5.54 disponível — ${"x".repeat(100)}Atualizar agoraDepois`);
    expect(box.querySelector(".update-banner b")!.textContent).toBe("0.5.54");
    await act(async () => vi.advanceTimersByTime(60_000));
    expect(d.calls.length).toBe(1);
  });

  it.each<[string, () => unknown]>([
    ["no update", () => null],
    ["a failed check", () => Promise.reject("network down")],
  ])("%s shows nothing", async (_n, answer) => {
    const d = desktop({ "plugin:updater|check": answer });
    setBridge(d.bridge);
    await mount(true);
    await flush();
    expect(d.calls.length).toBe(1);
    expect(box.innerHTML).toBe("");
  });

  it("in a plain browser asks nothing and shows nothing", async () => {
    const d = desktop({ "plugin:updater|check": () => OFFER });
    setBridge(d.bridge);
    await mount(false);
    await flush();
    await act(async () => vi.advanceTimersByTime(60_000));
    expect(d.calls).toEqual([]);
    expect(box.innerHTML).toBe("");
  });

  it("installs, then offers the restart", async () => {
    let finish!: () => void;
    const d = desktop({
      "plugin:updater|check": () => ({ ...OFFER, body: "" }),
      "plugin:updater|download_and_install": () => new Promise<null>((r) => (finish = () => r(null))),
      "plugin:process|restart": () => null,
    });
    setBridge(d.bridge);
    await mount(true);
    await flush();
    expect(box.querySelector(".update-text")!.textContent).toBe("Quorvane 0.5.54 disponível");
    await click("Atualizar agora");
    expect(box.textContent).toContain("Baixando…");
    expect(buttons()).toEqual([]);
    await act(async () => finish());
    expect(buttons()).toEqual(["Reiniciar agora"]);
    await click("Reiniciar agora");
    expect(d.calls).toEqual([
      ["plugin:updater|check", undefined],
      ["plugin:updater|download_and_install", { rid: 7 }],
      ["plugin:process|restart", undefined],
    ]);
  });

  it("a failed installation returns to the two buttons without a message", async () => {
    const d = desktop({
      "plugin:updater|check": () => OFFER,
      "plugin:updater|download_and_install": () => Promise.reject("the signature was made with another key"),
    });
    setBridge(d.bridge);
    await mount(true);
    await flush();
    const before = box.innerHTML;
    await click("Atualizar agora");
    expect(box.innerHTML).toBe(before);
    expect(box.textContent).not.toContain("signature");
  });

  // Last: the dismissal outlives every later mount in this file.
  it("'Depois' hides it for the rest of the page's life, also after a new mount", async () => {
    const d = desktop({ "plugin:updater|check": () => OFFER });
    setBridge(d.bridge);
    await mount(true);
    await flush();
    await click("Depois");
    expect(box.innerHTML).toBe("");
    act(() => root.unmount());
    root = createRoot(box);
    await mount(true);
    await flush();
    expect(d.calls.length).toBe(2);
    expect(box.innerHTML).toBe("");
  });
});
