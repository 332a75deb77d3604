// @vitest-environment jsdom
// The frame's tabs in jsdom: restore, the debounced save, the window-close question and the
// keyboard, with the terminal pane replaced by a plain stand-in.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Bridge } from "../bridge";
import { DEFAULT_PREFS } from "../prefs";
import type { Call } from "../useAuth";
import { unmountBox } from "../mountBox.testing";

vi.mock("../term/TerminalPane", () => ({
  TerminalPane: (p: { paneId: string; host: { label?: string }; onClose: (id: string) => void }) => (
    <div className="term-pane" data-pane={p.paneId}>
      {p.host.label}
      <button className="pane-close" onClick={() => p.onClose(p.paneId)} />
    </div>
  ),
}));

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let box: HTMLDivElement;
let calls: { method: string; params: Record<string, unknown> }[];
let closeFn: ((ev: { preventDefault(): void }) => unknown) | null;
let destroyed: number;
let session: unknown;
let restoreTabs: boolean;
let bridge: Bridge;

const hosts = [
  { id: 1, label: "alpha", address: "a" },
  { id: 2, label: "beta", address: "b" },
];

const call = (async (method: string, params: Record<string, unknown> = {}) => {
  calls.push({ method, params });
  if (method === "settings.get")
    return { prefs: { ...DEFAULT_PREFS, behavior: { ...DEFAULT_PREFS.behavior, restore_tabs: restoreTabs } } };
  if (method === "settings.session_get") return { session };
  if (method === "settings.session_set") return { session: params.session };
  if (method === "vault.list") return hosts;
  throw { code: -32601, message: "Method not found" };
}) as Call;

beforeEach(() => {
  vi.resetModules();
  calls = [];
  closeFn = null;
  destroyed = 0;
  restoreTabs = true;
  session = { tabs: [], active: null };
  bridge = {
    invoke: async () => null,
    listen: async () => () => {},
    openUrl: async () => {},
    onCloseRequested: async (fn) => {
      closeFn = fn;
      return () => void (closeFn = null);
    },
    destroyWindow: async () => void destroyed++,
  };
  box = document.createElement("div");
  document.body.appendChild(box);
});

afterEach(() => {
  unmountBox({ box, root });
});

/** A fresh page life: the module holds the tabs between sign-ins. */
async function mount() {
  // One fresh module graph per test: the frame, its provider and the bridge it reads.
  const { Workspace } = await import("./Workspace");
  const { PrefsProvider } = await import("../PrefsProvider");
  (await import("../bridge")).setBridge(bridge);
  await act(async () => {
    root = createRoot(box);
    root.render(
      <PrefsProvider call={call}>
        <Workspace call={call} isAdmin={false} />
      </PrefsProvider>,
    );
  });
}

const wait = (ms: number) => act(() => new Promise((r) => setTimeout(r, ms)));
async function until(cond: () => boolean, what: string) {
  for (let i = 0; i < 200; i++) {
    if (cond()) return;
    await wait(5);
  }
  throw new Error(`timed out waiting for ${what}; frame: ${box.textContent}`);
}
const tabLabels = () => [...box.querySelectorAll(".tab-strip .tab")].map((t) => t.firstChild?.textContent);
const visiblePanes = () =>
  [...box.querySelectorAll(".pane-area")]
    .filter((a) => (a as HTMLElement).style.display !== "none")
    .flatMap((a) => [...a.querySelectorAll(".term-pane")].map((p) => p.textContent));

describe("frame tabs", () => {
  it("restores the saved layout without deleted hosts and selects the saved tab", async () => {
    session = {
      tabs: [
        { root: { kind: "leaf", host_id: 99 } },
        { root: { kind: "split", dir: "col", ratio: 0.4, a: { kind: "leaf", host_id: 1 }, b: { kind: "leaf", host_id: 2 } } },
        { root: { kind: "leaf", local: true }, title: "mine" },
      ],
      active: 2,
    };
    await mount();
    await until(() => tabLabels().length === 3, "the restored tabs");
    expect(tabLabels()).toEqual(["Hosts", "alpha", "mine"]);
    expect(visiblePanes()).toEqual(["Terminal local"]);
  });

  it("leaves the restore to the next frame when the first one is taken down before it ends", async () => {
    session = { tabs: [{ root: { kind: "leaf", host_id: 1 } }], active: 0 };
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const slowCall = (async (method: string, params?: Record<string, unknown>) => {
      if (method === "settings.session_get") await held;
      return call(method, params);
    }) as Call;
    const { Workspace } = await import("./Workspace");
    const { PrefsProvider } = await import("../PrefsProvider");
    (await import("../bridge")).setBridge(bridge);
    const show = () =>
      act(async () => {
        root = createRoot(box);
        root.render(
          <PrefsProvider call={slowCall}>
            <Workspace call={slowCall} isAdmin={false} />
          </PrefsProvider>,
        );
      });
    await show();
    await until(() => calls.some((c) => c.method === "settings.get"), "the first frame's restore");
    act(() => root.unmount());
    release();
    await wait(20);
    await show();
    await until(() => tabLabels().length === 2, "the restored tab");
    expect(tabLabels()).toEqual(["Hosts", "alpha"]);
  });

  it("restores nothing when the preference is off", async () => {
    restoreTabs = false;
    session = { tabs: [{ root: { kind: "leaf", host_id: 1 } }], active: 0 };
    await mount();
    await until(() => calls.filter((c) => c.method === "settings.get").length >= 2, "the settings");
    await wait(20);
    expect(calls.some((c) => c.method === "settings.session_get")).toBe(false);
    expect(box.querySelector(".tab-strip")).toBeNull();
  });

  it("saves once, 400 ms after the last change", async () => {
    await mount();
    await until(() => calls.some((c) => c.method === "settings.session_get"), "the restore");
    await wait(450);
    calls = [];
    // three quick changes: open, open, select the management tab
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "T", ctrlKey: true, shiftKey: true }));
    await wait(50);
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "T", ctrlKey: true, shiftKey: true }));
    await wait(50);
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", ctrlKey: true }));
    await wait(300);
    expect(calls.filter((c) => c.method === "settings.session_set")).toHaveLength(0);
    await wait(200);
    const saves = calls.filter((c) => c.method === "settings.session_set");
    expect(saves).toHaveLength(1);
    // Ctrl+Tab from the second tab wraps to the management tab: active falls back to 0
    expect(saves[0].params.session).toEqual({
      tabs: [{ root: { kind: "leaf", local: true } }, { root: { kind: "leaf", local: true } }],
      active: 0,
    });
    expect(box.querySelector(".tab.active")?.textContent).toBe("Hosts");
  });

  it("asks before closing the window while terminals are open", async () => {
    session = {
      tabs: [
        { root: { kind: "split", dir: "row", ratio: 0.5, a: { kind: "leaf", host_id: 1 }, b: { kind: "leaf", host_id: 2 } } },
        { root: { kind: "split", dir: "col", ratio: 0.5, a: { kind: "leaf", local: true }, b: { kind: "leaf", host_id: 2 } } },
      ],
      active: 0,
    };
    restoreTabs = true;
    await mount();
    await until(() => tabLabels().length === 3, "the restored tabs");
    let prevented = 0;
    await act(async () => void (await closeFn!({ preventDefault: () => void prevented++ })));
    await until(() => box.textContent!.includes("Fechar o Quorvane?"), "the question");
    expect(prevented).toBe(1);
    expect(box.textContent).toContain(
      "Há 4 terminais ativos — as conexões serão encerradas. As abas serão reabertas quando você abrir o Quorvane novamente.",
    );
    const btn = [...box.querySelectorAll("button")].find((b) => b.textContent === "Fechar mesmo assim")!;
    await act(async () => btn.click());
    expect(destroyed).toBe(1);
  });

  it("asks with the reopening off, for a tab opened by the keyboard", async () => {
    restoreTabs = false;
    await mount();
    await until(() => closeFn !== null, "the close listener");
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "T", ctrlKey: true, shiftKey: true }));
    await until(() => tabLabels().length === 2, "the local tab");
    await act(async () => void (await closeFn!({ preventDefault: () => undefined })));
    await until(() => box.textContent!.includes("Fechar o Quorvane?"), "the question");
    expect(box.textContent).toContain(
      "Há 1 terminal ativo — a conexão será encerrada. (A reabertura automática está desligada em Configurações → Comportamento.)",
    );
  });

  it("arms a tab's broadcast and disarms it when one pane is left", async () => {
    session = {
      tabs: [{ root: { kind: "split", dir: "row", ratio: 0.5, a: { kind: "leaf", host_id: 1 }, b: { kind: "leaf", host_id: 2 } } }],
      active: 0,
    };
    await mount();
    await until(() => visiblePanes().length === 2, "the restored panes");
    const button = (text: string) => [...box.querySelectorAll("button")].find((b) => b.textContent?.startsWith(text))!;
    const banner = () => box.querySelector(".broadcast-banner")?.textContent ?? null;
    await act(async () => button("⇉ Broadcast").click());
    expect(banner()).toContain("nenhum painel marcado");
    await act(async () => button("⇉ Broadcast").click());
    expect(banner()).toBeNull();
    await act(async () => button("⇉ Broadcast").click());
    await act(async () => button("marcar todos").click());
    expect(banner()).toContain("o teclado é espelhado para 2 painel(is) marcado(s)");
    await act(async () => (box.querySelector(".pane-close") as HTMLButtonElement).click());
    expect(visiblePanes()).toEqual(["beta"]);
    expect(banner()).toBeNull();
    expect(box.querySelector(".broadcast-controls")).toBeNull();
  });

  it("scrolls the selected tab into view whenever the selection changes", async () => {
    const scrolled: string[] = [];
    const proto = Element.prototype as unknown as { scrollIntoView?: () => void };
    const had = proto.scrollIntoView;
    proto.scrollIntoView = function (this: Element) {
      scrolled.push(this.textContent ?? "");
    };
    try {
      await mount();
      await until(() => calls.some((c) => c.method === "settings.session_get"), "the restore");
      for (let i = 0; i < 3; i++) window.dispatchEvent(new KeyboardEvent("keydown", { key: "T", ctrlKey: true, shiftKey: true }));
      await until(() => tabLabels().length === 4, "three local tabs");
      expect(scrolled[scrolled.length - 1]).toBe(box.querySelector(".tab.active")!.textContent);
      const n = scrolled.length;
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", ctrlKey: true }));
      await until(() => scrolled.length > n, "the scroll");
      expect(scrolled[scrolled.length - 1]).toBe("Hosts");
    } finally {
      proto.scrollIntoView = had;
    }
  });

  it("lets the window close with no terminal open", async () => {
    await mount();
    await until(() => closeFn !== null, "the close listener");
    let prevented = 0;
    await act(async () => void (await closeFn!({ preventDefault: () => void prevented++ })));
    expect(prevented).toBe(0);
    expect(box.textContent).not.toContain("Fechar o Quorvane?");
  });
});
