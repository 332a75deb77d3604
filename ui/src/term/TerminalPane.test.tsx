// @vitest-environment jsdom
// The terminal pane's wiring in jsdom: a recording stand-in for the widget, a scripted backend and
// data channel; the decisions themselves are covered by logic.test.ts.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PrefsProvider } from "../PrefsProvider";
import type { Host } from "../model/host";
import { DEFAULT_PREFS } from "../prefs";
import { FakeSocket } from "./fakeSocket.testing";
import { TerminalPane, type TerminalPaneProps } from "./TerminalPane";
import { unmountBox } from "../mountBox.testing";

vi.mock("@xterm/xterm/css/xterm.css", () => ({}));
vi.mock("@xterm/addon-webgl", () => ({ WebglAddon: class {} }));
vi.mock("@xterm/addon-fit", () => ({ FitAddon: class { fit() {} } }));
vi.mock("@xterm/addon-unicode11", () => ({ Unicode11Addon: class {} }));
vi.mock("@xterm/xterm", () => {
  class Terminal {
    static last: Terminal | null = null;
    cols = 80;
    rows = 24;
    options: Record<string, unknown>;
    written: string[] = [];
    dataFns: ((d: string) => void)[] = [];
    buffer = { active: { baseY: 0, cursorY: 0, getLine: () => undefined } };
    unicode = { activeVersion: "6" };
    constructor(o: Record<string, unknown>) {
      this.options = o;
      Terminal.last = this;
    }
    /** The widget's keyboard target, as the real one's hidden text area. */
    textarea = document.createElement("textarea");
    loadAddon() {}
    open(parent: HTMLElement) {
      parent.appendChild(this.textarea);
    }
    focus() {
      this.textarea.focus();
    }
    dispose() {}
    scrollLines() {}
    paste() {}
    getSelection() {
      return "";
    }
    attachCustomKeyEventHandler() {}
    write(d: string | Uint8Array) {
      this.written.push(typeof d === "string" ? d : new TextDecoder().decode(d));
    }
    onData(fn: (d: string) => void) {
      this.dataFns.push(fn);
      return { dispose: () => undefined };
    }
    onSelectionChange() {
      return { dispose: () => undefined };
    }
    onRender() {
      return { dispose: () => undefined };
    }
  }
  return { Terminal };
});

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Handler = (params: Record<string, unknown>) => unknown;
let calls: { method: string; params: Record<string, unknown> }[];
let handlers: Record<string, Handler>;
const call = async <T,>(method: string, params: Record<string, unknown> = {}): Promise<T> => {
  calls.push({ method, params });
  const h = handlers[method];
  if (!h) throw { code: -32601, message: "Method not found" };
  return h(params) as T;
};
const fail = (message: string, data: Record<string, unknown> = {}) => {
  throw { code: -32000, message, data };
};

let root: Root;
let box: HTMLDivElement;
let closed: string[];

class RO {
  observe() {}
  disconnect() {}
}

beforeEach(() => {
  (globalThis as unknown as { WebSocket: unknown }).WebSocket = FakeSocket;
  (globalThis as unknown as { ResizeObserver: unknown }).ResizeObserver = RO;
  FakeSocket.all = [];
  calls = [];
  closed = [];
  handlers = {
    "settings.get": () => ({ prefs: { ...defaultsWith({ always_save_passwords: true }) } }),
    "vault.list": () => [],
    "term.resize": () => ({}),
    "term.close": () => ({}),
    "vault.save_host_password": () => ({ ok: true }),
  };
  box = document.createElement("div");
  document.body.appendChild(box);
});

afterEach(() => {
  unmountBox({ box, root });
});

function defaultsWith(behavior: Record<string, unknown>) {
  return { ...DEFAULT_PREFS, behavior: { ...DEFAULT_PREFS.behavior, ...behavior } };
}

const HOST: Host = { id: 7, label: "db", address: "10.1.1.1", username: "ops", protocol: "ssh" };
const OPENED = { session_id: "s1", ws_url: "ws://127.0.0.1:1/", ws_token: "tok", forwards: [] };

/** Mounts the pane; answers a function that draws it again with other props. */
async function mount(extra: Partial<TerminalPaneProps> = {}) {
  const noop = () => undefined;
  let props: TerminalPaneProps = {
    paneId: "p1",
    host: HOST,
    call: call as TerminalPaneProps["call"],
    visible: true,
    focused: true,
    broadcasting: false,
    member: false,
    multi: false,
    canSplit: true,
    agentRead: false,
    onSender: noop,
    onReader: noop,
    onToggleRead: noop,
    onBroadcastInput: noop,
    onFocus: noop,
    onSplit: noop,
    onClose: (id) => void closed.push(id),
    onToggleMember: noop,
    ...extra,
  };
  const draw = () =>
    root.render(
      <PrefsProvider call={call as TerminalPaneProps["call"]}>
        <TerminalPane {...props} />
      </PrefsProvider>,
    );
  await act(async () => {
    root = createRoot(box);
    draw();
  });
  return async (change: Partial<TerminalPaneProps>) => {
    props = { ...props, ...change };
    await act(async () => draw());
  };
}

async function until(cond: () => boolean, what: string) {
  for (let i = 0; i < 200; i++) {
    if (cond()) return;
    await act(() => new Promise((r) => setTimeout(r, 5)));
  }
  throw new Error(`timed out waiting for ${what}; pane: ${box.textContent}`);
}
const state = () => box.querySelector(".term-pane")?.getAttribute("data-state");
const opens = () => calls.filter((c) => c.method === "term.open").map((c) => c.params);

function button(text: string): HTMLButtonElement {
  const b = [...box.querySelectorAll("button")].find((x) => x.textContent?.startsWith(text));
  if (!b) throw new Error(`no button ${text} in ${box.textContent}`);
  return b;
}

async function click(text: string) {
  const b = button(text);
  await act(async () => b.click());
}

async function submitPassword(value: string) {
  const el = box.querySelector('input[type="password"]') as HTMLInputElement;
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  await act(async () => {
    setter.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await act(async () => (box.querySelector("form") as HTMLFormElement).requestSubmit());
}

async function attached() {
  await until(() => FakeSocket.all.length > 0, "the data channel");
  const ws = FakeSocket.all[FakeSocket.all.length - 1];
  await act(async () => ws.open());
  return ws;
}

describe("terminal pane", () => {
  it("asks again after a refused password and stores a remembered one once, after success", async () => {
    let n = 0;
    handlers["term.open"] = async (p) => {
      n++;
      if (n === 1) {
        await new Promise((r) => setTimeout(r, 20)); // the preferences arrive first
        fail("needs_password");
      }
      if (n === 2) fail("auth_failed");
      if (p.password !== "good") fail("auth_failed");
      return OPENED;
    };
    await mount();
    await until(() => state() === "need-password", "the password prompt");
    expect(box.textContent).toContain("Senha para ops@10.1.1.1");
    // always_save_passwords ticks the box
    expect((box.querySelector('input[type="checkbox"]') as HTMLInputElement).checked).toBe(true);
    await submitPassword("bad");
    await until(() => box.textContent!.includes("Autenticação falhou. Verifique a senha."), "the refusal");
    expect(calls.some((c) => c.method === "vault.save_host_password")).toBe(false);
    await submitPassword("good");
    await attached();
    await until(() => state() === "connected", "connected");
    expect(opens().map((o) => o.password)).toEqual([undefined, "bad", "good"]);
    const saves = calls.filter((c) => c.method === "vault.save_host_password");
    expect(saves.map((c) => c.params)).toEqual([{ host_id: 7, password: "good", username: "ops" }]);
    expect(FakeSocket.all[0].sent[0]).toBe(JSON.stringify({ session_id: "s1", ws_token: "tok" }));
  });

  it("a jump host's password goes as jump_password and is never offered for saving", async () => {
    let n = 0;
    handlers["term.open"] = () => (++n === 1 ? fail("needs_password", { hop: "jump" }) : OPENED);
    await mount();
    await until(() => state() === "need-password", "the prompt");
    expect(box.textContent).toContain("Senha SSH — bastião");
    expect(box.querySelector('input[type="checkbox"]')).toBeNull();
    await submitPassword("jp");
    await attached();
    expect(opens()[1]).toMatchObject({ jump_password: "jp" });
    expect(opens()[1].password).toBeUndefined();
    expect(calls.some((c) => c.method === "vault.save_host_password")).toBe(false);
  });

  it("trusting unknown keys of both hops sends both hosts with their fingerprints", async () => {
    let n = 0;
    handlers["term.open"] = () => {
      n++;
      if (n === 1) fail("host_key_unknown", { hop: "jump", host: "bastion", host_spec: "[bastion]:22", key_type: "ssh-ed25519", fingerprint: "SHA256:J" });
      if (n === 2) fail("host_key_unknown", { host: "db", host_spec: "[db]:22", key_type: "ssh-ed25519", fingerprint: "SHA256:D" });
      return OPENED;
    };
    await mount();
    await until(() => state() === "need-hostkey", "the key prompt");
    expect(box.textContent).toContain("Primeira conexão com o bastião bastion.");
    expect(box.textContent).toContain("SHA256:J");
    await click("Confiar e conectar");
    await until(() => box.textContent!.includes("Primeira conexão com o destino db."), "the second key");
    await click("Confiar e conectar");
    await attached();
    expect(opens()[2]).toMatchObject({
      accepted_hosts: ["[bastion]:22", "[db]:22"],
      accepted_fingerprints: { "[bastion]:22": "SHA256:J", "[db]:22": "SHA256:D" },
    });
  });

  // A dialog's control keeps the keyboard while the pane is not connected, also when the pane becomes
  // the focused one after the dialog showed (a restored layout, a tab shown again); the widget takes
  // it once connected, and again whenever the connected pane becomes the focused one.
  it.each([
    ["the password field", () => fail("needs_password"), () => box.querySelector('input[type="password"]'), () => submitPassword("pw")],
    [
      "the trust button of an unknown key",
      () => fail("host_key_unknown", { host: "db", host_spec: "[db]:22", key_type: "ssh-ed25519", fingerprint: "SHA256:D" }),
      () => button("Confiar e conectar"),
      () => click("Confiar e conectar"),
    ],
    ["the retry button of a failed open", () => fail("connection_refused"), () => button("Tentar de novo"), () => click("Tentar de novo")],
  ])("%s keeps the keyboard until connected, then the widget takes it", async (_name, refuse, control, answer) => {
    let n = 0;
    handlers["term.open"] = () => (++n === 1 ? refuse() : OPENED);
    const redraw = await mount({ focused: false });
    await until(() => opens().length === 1 && state() !== "connecting", "the dialog");
    const held = control();
    expect(held).not.toBeNull();
    expect(document.activeElement).toBe(held);
    await redraw({ focused: true });
    expect(document.activeElement).toBe(held);
    await answer();
    await attached();
    await until(() => state() === "connected", "connected");
    const widget = box.querySelector(".term-host textarea");
    expect(document.activeElement).toBe(widget);
    await redraw({ focused: false });
    (document.activeElement as HTMLElement).blur();
    await redraw({ focused: true });
    expect(document.activeElement).toBe(widget);
  });

  it.each([
    [4000, "", "closed"],
    [4001, "", "session-ended"],
    [1000, "channel_recv_error", "line"],
    [1008, "bad handshake", "reconnecting"],
    [4002, "", "reconnecting"],
  ])("channel close %i %j", async (code, reason, outcome) => {
    handlers["term.open"] = () => OPENED;
    await mount();
    const ws = await attached();
    await until(() => state() === "connected", "connected");
    const { Terminal } = (await import("@xterm/xterm")) as unknown as { Terminal: { last: { written: string[] } } };
    await act(async () => ws.onclose?.({ code, reason }));
    const text = Terminal.last.written.join("");
    if (outcome === "closed") expect(closed).toEqual(["p1"]);
    else if (outcome === "line") {
      expect(state()).toBe("connected");
      expect(text).toContain("\x1b[2m[sessão encerrada: channel_recv_error]\x1b[0m");
    } else {
      expect(state()).toBe(outcome);
      if (outcome === "reconnecting") expect(text).toContain("[conexão perdida — reconectando… 1/8]");
      if (code === 1008) expect(text).toContain("[canal recusado: bad handshake — reconectando]");
    }
    expect(closed.length).toBe(outcome === "closed" ? 1 : 0);
  });

  it("a reply that arrives after unmount is closed at once; unmount closes the held session", async () => {
    let release: (v: unknown) => void = () => undefined;
    handlers["term.open"] = () => new Promise((r) => (release = r));
    await mount();
    await until(() => opens().length === 1, "the open");
    act(() => root.unmount());
    await act(async () => release({ ...OPENED, session_id: "late" }));
    await until(() => calls.some((c) => c.method === "term.close"), "the close");
    expect(calls.filter((c) => c.method === "term.close").map((c) => c.params)).toEqual([{ session_id: "late" }]);
    root = createRoot(box); // afterEach unmounts again
  });

  it("a new data channel closes and silences the old one; unmount closes the current one", async () => {
    handlers["term.open"] = () => OPENED;
    await mount();
    const first = await attached();
    await until(() => state() === "connected", "connected");
    await act(async () => first.onclose?.({ code: 4002, reason: "" }));
    await click("Reconectar agora");
    await until(() => FakeSocket.all.length === 2, "the second channel");
    expect(first.readyState).toBe(3);
    expect([first.onopen, first.onmessage, first.onclose, first.onerror]).toEqual([null, null, null, null]);
    const second = await attached();
    await until(() => state() === "connected", "connected again");
    act(() => root.unmount());
    expect(second.readyState).toBe(3);
    expect(second.onclose).toBeNull();
    expect(calls.filter((c) => c.method === "term.close").map((c) => c.params)).toEqual([{ session_id: "s1" }]);
    root = createRoot(box); // afterEach unmounts again
  });

  it("input goes out only while the data channel is open", async () => {
    handlers["term.open"] = () => OPENED;
    let sender: ((t: string) => void) | null = null;
    await mount({ onSender: (_id, fn) => void (sender = fn) });
    sender!("early");
    const ws = await attached();
    await until(() => state() === "connected", "connected");
    sender!("ls\n");
    expect(ws.sent).toEqual([JSON.stringify({ session_id: "s1", ws_token: "tok" }), "ls\n"]);
  });
});
