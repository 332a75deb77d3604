// @vitest-environment jsdom
// The page's gates and sign-in flows in jsdom, against a scripted control channel.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { App } from "./App";
import { setBridge } from "./bridge";
import { ControlChannel } from "./controlChannel";

type Handler = (params: Record<string, unknown>) => unknown;
type Reply = { result?: unknown; error?: unknown };

/** A backend stand-in: answers each method from a table; a thrown value becomes the error reply. */
class ScriptedBackend {
  calls: { method: string; params: Record<string, unknown> }[] = [];
  constructor(public handlers: Record<string, Handler>) {}
  answer(method: string, params: Record<string, unknown>): Reply {
    this.calls.push({ method, params });
    const h = this.handlers[method];
    if (!h) return { error: { code: -32601, message: "Method not found" } };
    try {
      return { result: h(params) };
    } catch (e) {
      return { error: e };
    }
  }
  methods() {
    return this.calls.map((c) => c.method);
  }
}

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let backend: ScriptedBackend;

class FakeWebSocket {
  readyState = 0;
  onopen: ((e: unknown) => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onerror: ((e: unknown) => void) | null = null;
  onclose: ((e: unknown) => void) | null = null;
  constructor(public url: string) {
    setTimeout(() => {
      this.readyState = 1;
      this.onopen?.({});
    }, 0);
  }
  send(text: string) {
    const msg = JSON.parse(text);
    if ("token" in msg) {
      setTimeout(() => this.onmessage?.({ data: '{"event": "connected"}' }), 0);
      return;
    }
    const reply = backend.answer(msg.method, msg.params);
    setTimeout(() => this.onmessage?.({ data: JSON.stringify({ id: msg.id, ...reply }) }), 0);
  }
  close() {
    this.readyState = 3;
  }
}

let root: Root;
let container: HTMLDivElement;

// The signed-in frame is a chunk the page fetches at its first sign-in; importing it up front keeps
// that first import (seconds on a busy machine) out of the waits below.
beforeAll(async () => {
  await import("./MainFrame");
});

beforeEach(() => {
  (globalThis as unknown as { WebSocket: unknown }).WebSocket = FakeWebSocket;
  setBridge({
    invoke: async () => ({ port: 4000, token: "t" }),
    listen: async () => () => {},
    openUrl: async () => {},
  });
  container = document.createElement("div");
  document.body.appendChild(container);
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
  setBridge(null);
});

async function mount() {
  await act(async () => {
    root = createRoot(container);
    root.render(<App />);
  });
}

async function until(cond: () => boolean, what: string) {
  for (let i = 0; i < 200; i++) {
    if (cond()) return;
    await act(() => new Promise((r) => setTimeout(r, 5)));
  }
  throw new Error(`timed out waiting for ${what}; page: ${container.textContent}`);
}
const shows = (text: string) => until(() => (container.textContent ?? "").includes(text), JSON.stringify(text));

function input(label: string): HTMLInputElement {
  const l = [...container.querySelectorAll("label")].find((x) => x.textContent?.trim().startsWith(label));
  if (!l) throw new Error(`no field ${label}`);
  return l.querySelector("input")!;
}

async function type(el: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  await act(async () => {
    setter.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function click(text: string) {
  const b = [...container.querySelectorAll("button")].find((x) => x.textContent === text);
  if (!b) throw new Error(`no button ${text}`);
  await act(async () => b.click());
}

/** Fills the sign-in card once it shows and presses "Entrar". */
async function submitLogin(email: string, password: string) {
  await shows("Entre com sua conta quorvane");
  await type(input("E-mail"), email);
  await type(input("Senha"), password);
  await click("Entrar");
}

const signedIn = (username: string, extra: Record<string, unknown> = {}) => ({
  logged_in: true, username, must_change_password: false, is_admin: false, ...extra,
});
const noCreds = () => ({ supported: true, saved: false });

describe("a control channel opened before the page mounts", () => {
  it("is taken over as it is: connected before the mount, the first screen drawn is the sign-in card", async () => {
    backend = new ScriptedBackend({ "auth.credentials_get": noCreds });
    const channel = new ControlChannel();
    channel.start();
    for (let i = 0; i < 200 && channel.status !== "connected"; i++) await new Promise((r) => setTimeout(r, 5));
    expect(channel.status).toBe("connected");
    const screens: string[] = [];
    const seen = new MutationObserver(() => screens.push(container.textContent ?? ""));
    seen.observe(container, { childList: true, subtree: true, characterData: true });
    await act(async () => {
      root = createRoot(container);
      root.render(<App channel={channel} />);
    });
    await shows("Entre com sua conta quorvane");
    seen.disconnect();
    expect(screens.length).toBeGreaterThan(0);
    expect(screens.filter((t) => t.includes("Iniciando o serviço local"))).toEqual([]);
    // The saved credentials are asked for on the taken-over channel, once.
    await until(() => backend.methods().includes("auth.credentials_get"), "the saved credentials' request");
    expect(backend.methods()).toEqual(["auth.credentials_get"]);
  });
});

describe("gates", () => {
  it("sign-in screen, then the main frame", async () => {
    backend = new ScriptedBackend({
      "auth.credentials_get": noCreds,
      "auth.login": (p) => signedIn(String(p.email)),
      "auth.credentials_clear": () => ({ supported: true, saved: false }),
      "auth.logout": () => ({ logged_in: false }),
    });
    await mount();
    await submitLogin("ana@x.test", "segredo");
    await shows("ana@x.test");
    expect(container.querySelector(".topbar")).not.toBeNull();
    // The remember box was shown and left unticked: the stored credentials are cleared.
    expect(backend.calls.find((c) => c.method === "auth.login")!.params).toEqual({ email: "ana@x.test", password: "segredo" });
    expect(backend.methods()).toContain("auth.credentials_clear");
    await click("Sair");
    await shows("Entre com sua conta quorvane");
  });

  it("a forced password change comes before the main frame and sends the kept password", async () => {
    backend = new ScriptedBackend({
      "auth.credentials_get": () => ({ supported: false, saved: false }),
      "auth.login": (p) => signedIn(String(p.email), { must_change_password: true }),
      "account.change_password": () => ({ must_change_password: false, is_admin: true }),
      "auth.credentials_clear": () => ({ supported: false, saved: false }),
    });
    await mount();
    await shows("Entre com sua conta quorvane");
    await until(() => !(container.textContent ?? "").includes("Lembrar login e senha"), "the remember box to go");
    await submitLogin("bia@x.test", "provisoria1");
    await shows("Defina sua senha");
    const submit = () => [...container.querySelectorAll("button")].find((b) => b.textContent === "Definir senha e entrar")!;
    await type(input("Nova senha"), "123456789");
    await shows("Use ao menos 10 caracteres.");
    expect(submit().disabled).toBe(true);
    await type(input("Nova senha"), "nova-senha-1");
    await type(input("Repita a nova senha"), "nova-senha-2");
    await shows("As senhas não coincidem.");
    expect(submit().disabled).toBe(true);
    await type(input("Repita a nova senha"), "nova-senha-1");
    expect(submit().disabled).toBe(false);
    await click("Definir senha e entrar");
    await until(() => container.querySelector(".topbar") !== null, "main frame");
    expect(backend.calls.find((c) => c.method === "account.change_password")!.params).toEqual({
      current: "provisoria1", new: "nova-senha-1",
    });
    // No remember choice is passed when the credential store is unsupported.
    expect(backend.methods().filter((m) => m.startsWith("auth.credentials_"))).toEqual(["auth.credentials_get", "auth.credentials_clear"]);
  });

  it("a failed password change shows the error's message and keeps the form", async () => {
    backend = new ScriptedBackend({
      "auth.credentials_get": noCreds,
      "auth.login": (p) => signedIn(String(p.email), { must_change_password: true }),
      "auth.credentials_clear": () => ({}),
      "account.change_password": () => {
        throw { code: -32102, message: "Senha atual incorreta" };
      },
    });
    await mount();
    await submitLogin("c@x.test", "p");
    await shows("Defina sua senha");
    await type(input("Nova senha"), "abcdefghij");
    await type(input("Repita a nova senha"), "abcdefghij");
    await click("Definir senha e entrar");
    await shows("Senha atual incorreta");
    expect(container.textContent).toContain("Definir senha e entrar");
  });
});

describe("sign-in screen", () => {
  it.each([
    ["2FA needed", { code: -32010, message: "Código 2FA necessário", data: { needs_2fa: true } }, ["Código 2FA (Authy)", "Verificar 2FA"], ["Código 2FA necessário"]],
    ["provisional expired", { code: -32013, message: "Senha provisória expirada", data: { provisional_expired: true } }, ["Sua senha provisória expirou.", "Reenviar"], ["Senha provisória expirada"]],
    ["offline available", { code: -32014, message: "Sem conexão com o servidor", data: { offline_available: true } }, ["Sem conexão com o servidor", "Entrar offline"], []],
    ["no offline proof", { code: -32014, message: "Sem conexão com o servidor", data: { offline_available: false } }, ["Sem conexão com o servidor"], ["Entrar offline"]],
    ["wrong password", { code: -32012, message: "E-mail ou senha incorretos" }, ["E-mail ou senha incorretos"], ["Código 2FA (Authy)"]],
  ])("%s", async (_n, err, present, absent) => {
    backend = new ScriptedBackend({
      "auth.credentials_get": noCreds,
      "auth.login": () => {
        throw err;
      },
    });
    await mount();
    await submitLogin("d@x.test", "pw");
    await shows(present[0]);
    for (const t of present) expect(container.textContent).toContain(t);
    for (const t of absent) expect(container.textContent).not.toContain(t);
  });

  it("the second-factor code is sent with the next attempt", async () => {
    let n = 0;
    backend = new ScriptedBackend({
      "auth.credentials_get": noCreds,
      "auth.credentials_clear": () => ({}),
      "auth.login": (p) => {
        if (n++ === 0) throw { code: -32010, message: "Código 2FA necessário", data: { needs_2fa: true } };
        return signedIn(String(p.email));
      },
    });
    await mount();
    await submitLogin("e@x.test", "pw");
    await shows("Verificar 2FA");
    await type(input("Código 2FA (Authy)"), "123456");
    await click("Verificar 2FA");
    await until(() => container.querySelector(".topbar") !== null, "main frame");
    const logins = backend.calls.filter((c) => c.method === "auth.login").map((c) => c.params);
    expect(logins).toEqual([
      { email: "e@x.test", password: "pw" },
      { email: "e@x.test", password: "pw", authy_token: "123456" },
    ]);
  });

  it.each([
    ["auto on: signs in once, with no remember choice", true, "f@x.test", 1],
    ["auto off: prefilled only", false, "", 0],
  ])("remembered credentials, %s", async (_n, auto, shown, logins) => {
    backend = new ScriptedBackend({
      "auth.credentials_get": () => ({ supported: true, saved: true, email: "f@x.test", password: "lembrada", auto }),
      "auth.login": (p) => signedIn(String(p.email)),
    });
    await mount();
    if (logins) {
      await shows(shown);
      await until(() => container.querySelector(".topbar") !== null, "main frame");
    } else {
      await shows("Entre com sua conta quorvane");
      await until(() => input("E-mail").value === "f@x.test", "prefilled e-mail");
      expect(input("Senha").value).toBe("lembrada");
      expect(input("Lembrar login e senha").checked).toBe(true);
    }
    const calls = backend.calls.filter((c) => c.method === "auth.login").map((c) => c.params);
    expect(calls).toEqual(logins ? [{ email: "f@x.test", password: "lembrada" }] : []);
    expect(backend.methods().filter((m) => m === "auth.credentials_set" || m === "auth.credentials_clear")).toEqual([]);
  });

  it("the connection test shows the reason's text, or an unlisted reason as it came", async () => {
    let reply: Record<string, unknown> = { ok: false, reason: "no_network", detail: "ConnectError", base_url: "https://api.test/api/" };
    backend = new ScriptedBackend({ "auth.credentials_get": noCreds, "auth.test_connection": () => reply });
    await mount();
    await shows("Testar conexão com o servidor");
    await click("Testar conexão com o servidor");
    await shows("✗ sem rede — DNS/conexão recusada ou timeout [ConnectError] — https://api.test/api/");
    reply = { ok: false, reason: "weird_reason", base_url: "https://api.test/api/" };
    await click("Testar conexão com o servidor");
    await shows("✗ weird_reason — https://api.test/api/");
  });
});
