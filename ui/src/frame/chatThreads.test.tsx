// @vitest-environment jsdom
// The chat panel inside the frame, in jsdom: the history loaded once per page life and stored
// 600 ms after the last change, a reply that lands in the thread that asked for it, and the
// refused attachment. The terminal pane is a stand-in whose reader returns a fixed screen.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DEFAULT_PREFS } from "../prefs";
import type { Call } from "../useAuth";

vi.mock("../term/TerminalPane", async () => {
  const { useEffect } = await vi.importActual<typeof import("react")>("react");
  return {
    TerminalPane: (p: { paneId: string; host: { label?: string }; onReader: (id: string, fn: ((n: number) => string) | null) => void }) => {
      useEffect(() => {
        p.onReader(p.paneId, () => (globalThis as unknown as { __screen: string }).__screen);
        return () => p.onReader(p.paneId, null);
        // eslint-disable-next-line react-hooks/exhaustive-deps
      }, []);
      return <div className="term-pane" data-pane={p.paneId}>{p.host.label}</div>;
    },
  };
});

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
const setScreen = (s: string) => void ((globalThis as unknown as { __screen: string }).__screen = s);

type Handler = (params: Record<string, unknown>) => unknown;
let root: Root | null;
let box: HTMLDivElement;
let calls: { method: string; params: Record<string, unknown>; at: number }[];
let handlers: Record<string, Handler>;

const call = (async (method: string, params: Record<string, unknown> = {}) => {
  calls.push({ method, params, at: Date.now() });
  const h = handlers[method];
  if (!h) throw { code: -32601, message: "Method not found" };
  return h(params);
}) as Call;

beforeEach(() => {
  vi.resetModules();
  calls = [];
  setScreen("");
  handlers = {
    "settings.get": () => ({ prefs: { ...DEFAULT_PREFS, behavior: { ...DEFAULT_PREFS.behavior, restore_tabs: false } } }),
    "vault.list": () => [{ id: 5, label: "web", address: "10.0.0.5", protocol: "ssh" }],
    "agent.providers": () => ({
      providers: [{ name: "VELQA", type: "velqa", model: "m", key_present: true }],
      default_provider: "VELQA",
      read_lines: 50,
    }),
    "agent.history_get": () => ({ history: { general: [{ role: "user", text: "pergunta antiga" }], "host:9": [{ role: "user", text: "outro" }] } }),
    "agent.history_set": (p) => p,
  };
  box = document.createElement("div");
  document.body.appendChild(box);
  root = null;
});

afterEach(() => {
  if (root) act(() => root!.unmount());
  box.remove();
});

/** Mounts the frame (each test has a fresh module graph, so a fresh page life); only the Agente view renders. */
async function mount(chatOpen = false) {
  const { Workspace } = await import("./Workspace");
  const { PrefsProvider } = await import("../PrefsProvider");
  const { AgentView } = await import("../views/agent/AgentView");
  await act(async () => {
    root = createRoot(box);
    root.render(
      <PrefsProvider call={call}>
        <Workspace
          call={call}
          isAdmin={false}
          renderView={(v, api) => (v === "agent" ? <AgentView api={api} /> : null)}
          chatOpen={chatOpen}
        />
      </PrefsProvider>,
    );
  });
}

const wait = (ms: number) => act(() => new Promise((r) => setTimeout(r, ms)));
async function until(cond: () => boolean, what: string) {
  for (let i = 0; i < 400; i++) {
    if (cond()) return;
    await wait(5);
  }
  throw new Error(`timed out waiting for ${what}; frame: ${box.textContent}`);
}
const count = (m: string) => calls.filter((c) => c.method === m).length;
const texts = (sel: string) => [...box.querySelectorAll(sel)].map((e) => e.textContent);

async function openAgentView() {
  const item = [...box.querySelectorAll(".sidebar .item")].find((e) => e.textContent?.includes("Agente"));
  await act(async () => (item as HTMLElement).click());
  await until(() => !!box.querySelector(".agent-view .agent-panel"), "the Agente view");
}

async function type(panel: Element, text: string) {
  const el = panel.querySelector("textarea") as HTMLTextAreaElement;
  const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
  await act(async () => {
    setter.call(el, text);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await act(async () => {
    el.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
  });
}

async function click(scope: Element, text: string) {
  const b = [...scope.querySelectorAll("button")].find((x) => x.textContent?.includes(text));
  if (!b) throw new Error(`no button ${text} in ${scope.textContent}`);
  await act(async () => b.click());
}

const key = (k: string, mods: KeyboardEventInit) => act(async () => void window.dispatchEvent(new KeyboardEvent("keydown", { key: k, ...mods })));

// The frame's first import and the deliberate waits of the debounce take seconds on a busy machine.
describe("chat threads in the frame", { timeout: 30000 }, () => {
  it("loads the history once per page life and stores it 600 ms after the last change", async () => {
    handlers["agent.send"] = () => ({ text: "resposta", done: true });
    await mount();
    await openAgentView();
    await until(() => texts(".agent-view .chat-text").includes("pergunta antiga"), "the stored thread");
    await wait(700);
    expect(count("agent.history_set")).toBe(0); // loading is not a change

    const panel = box.querySelector(".agent-view .agent-panel")!;
    await type(panel, "  nova  ");
    await until(() => texts(".agent-view .chat-text").includes("resposta"), "the answer");
    const send = calls.find((c) => c.method === "agent.send")!;
    expect(send.params).toEqual({ message: "nova", provider_name: "VELQA", history: [{ role: "user", text: "pergunta antiga" }] });
    const changed = Date.now();
    await until(() => count("agent.history_set") > 0, "the stored history");
    const set = calls.find((c) => c.method === "agent.history_set")!;
    expect(set.at - changed).toBeGreaterThanOrEqual(550);
    expect(set.params).toEqual({
      history: {
        general: [
          { role: "user", text: "pergunta antiga" },
          { role: "user", text: "nova", seal: { attached: false, lines: 0, redactedKinds: [] } },
          { role: "assistant", text: "resposta" },
        ],
        "host:9": [{ role: "user", text: "outro" }],
      },
    });
    await wait(700);
    expect(count("agent.history_set")).toBe(1);

    // Typing is not stored; a second mount in the same page life loads nothing again.
    await type(panel, "");
    act(() => root!.unmount());
    root = null;
    await mount();
    await openAgentView();
    await until(() => texts(".agent-view .chat-text").includes("resposta"), "the thread after a new sign-in");
    await wait(700);
    expect(count("agent.history_get")).toBe(1);
    expect(count("agent.history_set")).toBe(1);
  });

  it("a failed load never stores an empty history over the saved one", async () => {
    handlers["agent.history_get"] = () => {
      throw { code: -32000, message: "internal_error" };
    };
    await mount();
    await openAgentView();
    await wait(800);
    expect(count("agent.history_get")).toBe(1);
    expect(count("agent.history_set")).toBe(0);
  });

  it("a reply that arrives after the user moved to another tab's thread is shown in its own thread only", async () => {
    // Two restored tabs on two hosts; the dock follows the selected one.
    handlers["settings.get"] = () => ({ prefs: DEFAULT_PREFS });
    handlers["settings.session_get"] = () => ({
      session: { tabs: [{ root: { kind: "leaf", host_id: 5 } }, { root: { kind: "leaf", host_id: 6 } }], active: 0 },
    });
    handlers["vault.list"] = () => [
      { id: 5, label: "web", address: "10.0.0.5", protocol: "ssh" },
      { id: 6, label: "db", address: "10.0.0.6", protocol: "ssh" },
    ];
    let answer: (v: unknown) => void = () => undefined;
    handlers["agent.send"] = () => new Promise((r) => (answer = r));
    await mount(true);
    await until(() => box.querySelector(".chat-dock .agent-panel")?.getAttribute("data-scope") === "host:5", "the dock on web");
    const dock = () => box.querySelector(".chat-dock .agent-panel")!;
    await type(dock(), "demorada");
    await until(() => texts(".chat-dock .chat-msg.busy").length === 1, "pensando…");

    // The user moves to the other tab before the answer comes.
    const tab = (label: string) => [...box.querySelectorAll(".tab-strip .tab")].find((t) => t.firstChild?.textContent === label) as HTMLElement;
    await act(async () => tab("db").click());
    await until(() => dock().getAttribute("data-scope") === "host:6", "the dock on db");
    expect(texts(".chat-dock .chat-msg.busy")).toEqual([]);
    await act(async () => answer({ text: "resposta tardia", done: true }));
    await wait(20);
    expect(texts(".chat-dock .chat-text")).toEqual([]);
    expect((dock().querySelector("textarea") as HTMLTextAreaElement).disabled).toBe(false);

    // Back on the first tab, the question and its answer are together.
    await act(async () => tab("web").click());
    await until(() => texts(".chat-dock .chat-text").includes("resposta tardia"), "the answer in its thread");
    expect(texts(".chat-dock .chat-text")).toEqual(["demorada", "resposta tardia"]);
  });

  it("holds a dangerous approval for a host and the word, shows an expired proposal's line and unlocks", async () => {
    handlers["agent.history_get"] = () => ({ history: {} });
    handlers["agent.send"] = () => ({
      text: "",
      done: false,
      proposal: { chat_id: "c1", tool_use_id: "t1", command: "rm -rf /srv/x", why: "limpar", danger: { danger: true, matched: ["rm recursivo/forçado"] } },
    });
    handlers["agent.approve"] = () => {
      throw { code: -32086, message: "chat_not_found" };
    };
    await mount();
    await openAgentView();
    const panel = box.querySelector(".agent-view .agent-panel")!;
    await type(panel, "limpe");
    await until(() => !!panel.querySelector(".chat-proposal"), "the proposal");
    expect(panel.querySelector(".chat-proposal-head")!.textContent).toBe("⚙ O agente propõe um comando — ⚠ destrutivo: rm recursivo/forçado");
    expect(texts(".agent-view .chat-msg.assistant")).toEqual([]); // no empty bubble
    const area = panel.querySelector("textarea") as HTMLTextAreaElement;
    expect(area.disabled).toBe(true);
    expect(area.placeholder).toBe("Resolva a proposta acima primeiro…");
    const approve = [...panel.querySelectorAll("button")].find((b) => b.textContent === "Aprovar e rodar")!;
    const choose = async (sel: string, value: string) => {
      const el = panel.querySelector(sel) as HTMLInputElement | HTMLSelectElement;
      const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
      await act(async () => {
        Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
        el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
      });
    };
    await until(() => panel.querySelectorAll(".chat-proposal select option").length === 2, "the hosts");
    expect(approve.disabled).toBe(true);
    await choose(".chat-proposal select", "5");
    expect(approve.disabled).toBe(true);
    await choose('.chat-proposal input[placeholder="CONFIRMAR"]', " confirmar ");
    expect(approve.disabled).toBe(false);
    await act(async () => approve.click());
    await until(() => panel.textContent!.includes("Proposta expirada — recomece a conversa."), "the expired line");
    expect(calls.find((c) => c.method === "agent.approve")!.params).toEqual({ chat_id: "c1", tool_use_id: "t1", host_id: 5 });
    expect(panel.querySelector(".chat-proposal")).toBeNull();
    expect(area.disabled).toBe(false);

    // "Nova conversa" empties the thread.
    await click(panel, "Nova conversa");
    expect(texts(".agent-view .chat-msg")).toEqual([]);
    expect(panel.querySelector(".chat-empty")).not.toBeNull();
  });

  it("refuses to attach a screen with a clear secret and sends without it on request", async () => {
    handlers["agent.send"] = () => ({ text: "ok", done: true });
    setScreen("$ cat id\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn");
    await mount(true);
    await key("T", { ctrlKey: true, shiftKey: true });
    await until(() => !!box.querySelector(".chat-dock .agent-panel"), "the dock");
    const dock = box.querySelector(".chat-dock .agent-panel")!;
    await click(dock, "não está lendo");
    await until(() => dock.textContent!.includes("ao enviar, anexa até 50 linhas de"), "reading on");
    await type(dock, "o que é isso?");
    await until(() => dock.textContent!.includes("⚠ Segredo detectado no terminal"), "the refusal");
    expect(dock.textContent).toContain("(chave privada). Não vou enviar essa tela");
    expect(count("agent.send")).toBe(0);
    expect((dock.querySelector("textarea") as HTMLTextAreaElement).value).toBe("o que é isso?");

    await click(dock, "Enviar sem anexar o terminal");
    await until(() => texts(".chat-dock .chat-text").includes("ok"), "the answer");
    const send = calls.find((c) => c.method === "agent.send")!;
    expect(send.params).not.toHaveProperty("attach_buffer");
    expect(texts(".chat-dock .chat-seal")).toEqual(["sem leitura do terminal"]);

    // A screen with an address only: masked, attached, counted.
    setScreen("ok\nfrom 192.168.0.10 as ana@example.com");
    await type(dock, "e agora?");
    await until(() => count("agent.send") === 2, "the second send");
    expect(calls.filter((c) => c.method === "agent.send")[1].params.attach_buffer).toEqual({
      text: "ok\nfrom ‹ip› as ‹email›",
      lines: 2,
      host_label: "Terminal local",
    });
    await until(() => texts(".chat-dock .chat-seal").length === 2, "the second seal");
    expect(texts(".chat-dock .chat-seal")[1]).toBe("📎 anexou 2 linha(s) do terminal · 2 trecho(s) mascarado(s)");
  });
});
