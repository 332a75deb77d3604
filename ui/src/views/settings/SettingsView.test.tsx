// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { answerAsk, waitAsk } from "../../ask/testing";
import { setBridge, type Bridge } from "../../bridge";
import { DEFAULT_PREFS } from "../../prefs";
import { PrefsProvider } from "../../PrefsProvider";
import type { Call } from "../../useAuth";
import { SettingsView } from "./SettingsView";
import { mountBox, unmountBox } from "../../mountBox.testing";

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Handler = (params: Record<string, unknown>) => unknown;

/** A backend answering from `script`, recording every call; unlisted methods fail. */
function backend(script: Record<string, Handler>) {
  const calls: [string, Record<string, unknown>][] = [];
  const call = (async (method: string, params: Record<string, unknown> = {}) => {
    calls.push([method, params]);
    const h = script[method];
    if (!h) throw { code: -32601, message: "Method not found" };
    return h(params);
  }) as Call;
  return { call, calls, methods: () => calls.map((c) => c[0]) };
}

const BASE: Record<string, Handler> = {
  "settings.get": () => ({ prefs: DEFAULT_PREFS, account: { synchronize_key: true, agent_forwarding: false }, wg_default_present: false, sync_available: false }),
  "auth.credentials_get": () => ({ supported: false, saved: false }),
  "settings.set": (p) => ({ prefs: { ...DEFAULT_PREFS, ...(p.prefs as object) } }),
};

let root: Root;
let box: HTMLDivElement;
beforeEach(() => {
  ({ box, root } = mountBox());
});
afterEach(() => {
  unmountBox({ box, root });
  setBridge(null);
  delete (window as { __QUORVANE__?: unknown }).__QUORVANE__;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const settle = () => act(() => new Promise((r) => setTimeout(r, 5)));
async function mount(call: Call, tab?: string) {
  await act(async () => root.render(<PrefsProvider call={call}><SettingsView /></PrefsProvider>));
  await settle();
  if (tab) await click(tab);
}
const text = () => box.textContent ?? "";
const button = (name: string) => [...box.querySelectorAll("button")].find((b) => b.textContent === name);
const click = (name: string) => act(async () => button(name)!.click());
const byLabel = (label: string) => {
  const l = [...box.querySelectorAll("label")].find((x) => x.textContent === label);
  return l ? (box.ownerDocument.getElementById(l.htmlFor) as HTMLInputElement) : null;
};
async function typeAndLeave(label: string, value: string) {
  const el = byLabel(label)!;
  await act(async () => {
    el.focus();
    Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await act(async () => el.blur());
  await settle();
}

describe("settings view", () => {
  it("shows 'Carregando…' until the preferences arrive", async () => {
    let answer!: (v: unknown) => void;
    const b = backend({ ...BASE, "settings.get": () => new Promise((r) => (answer = r)) });
    await act(async () => root.render(<PrefsProvider call={b.call}><SettingsView /></PrefsProvider>));
    expect(text()).toBe("SettingsCarregando…");
    await act(async () => answer(BASE["settings.get"]({})));
    await settle();
    expect(text()).toContain("Restaurar padrões");
    expect([...box.querySelectorAll("[role=tab]")].map((t) => t.textContent)).toEqual([
      "Terminal", "Conexão", "Conta & Sync", "Importar", "Agente", "App",
    ]);
  });

  it.each([
    ["12.7", [{ appearance: { font_size: 12 } }]],
    ["-3", [{ appearance: { font_size: -3 } }]],
    ["1e1", [{ appearance: { font_size: 1 } }]],
    ["abc", []],
    ["", []],
  ])("font size typed as %j sends %j", async (typed, sent) => {
    const b = backend(BASE);
    await mount(b.call);
    await typeAndLeave("Tamanho da fonte", typed);
    expect(b.calls.filter((c) => c[0] === "settings.set").map((c) => c[1].prefs)).toEqual(sent);
  });

  it("a refused save leaves the stored values shown, without a message", async () => {
    const b = backend({ ...BASE, "settings.set": () => Promise.reject({ code: -32603, message: "internal_error" }) });
    await mount(b.call);
    await act(async () => byLabel("Copiar ao selecionar")!.click());
    await settle();
    expect(b.methods()).toContain("settings.set");
    expect(byLabel("Copiar ao selecionar")!.checked).toBe(false);
    expect(text()).not.toContain("internal_error");
  });

  it("the Conta & Sync tab without an account or a credential store", async () => {
    const b = backend({
      ...BASE,
      "settings.get": () => ({ prefs: DEFAULT_PREFS, account: null, wg_default_present: false, sync_available: true }),
    });
    await mount(b.call, "Conta & Sync");
    expect(text()).toContain("Settings de conta indisponíveis (faça login para sincronizar).");
    expect(text()).not.toContain("Manter conectado");
    expect(text()).toContain("As prefs sincronizam com a sua conta.");
  });

  it("'Manter conectado' is disabled until a sign-in is remembered; its reply replaces the state", async () => {
    const b = backend({ ...BASE, "auth.credentials_get": () => ({ supported: true, saved: false }) });
    await mount(b.call, "Conta & Sync");
    expect(byLabel("Manter conectado")!.disabled).toBe(true);
    expect(text()).toContain("Marque “Lembrar login e senha” na tela de login para habilitar.");
    expect([...box.querySelectorAll(".settings-value")].map((v) => v.textContent)).toEqual(["Sim", "Não", "Desligada"]);

    const c = backend({
      ...BASE,
      "auth.credentials_get": () => ({ supported: true, saved: true, auto: false, email: "a@b.test", password: "x" }),
      "auth.credentials_set_auto": (p) => ({ supported: true, saved: true, auto: p.auto }),
    });
    act(() => root.unmount());
    root = createRoot(box);
    await mount(c.call, "Conta & Sync");
    expect(byLabel("Manter conectado")!.disabled).toBe(false);
    await act(async () => byLabel("Manter conectado")!.click());
    await settle();
    expect(c.calls.filter((x) => x[0] === "auth.credentials_set_auto")).toEqual([["auth.credentials_set_auto", { auto: true }]]);
    expect(byLabel("Manter conectado")!.checked).toBe(true);
  });
});

describe("default WireGuard card", () => {
  it.each<[string, Record<string, Handler>, string, string]>([
    ["a failed read", { "settings.reveal_wg_default": () => Promise.reject({ message: "not_authenticated" }) }, "Definir", "Não foi possível ler a config."],
  ])("%s shows its notice", async (_n, script, btn, notice) => {
    const b = backend({ ...BASE, ...script });
    await mount(b.call, "Conexão");
    await click(btn);
    await settle();
    expect(text()).toContain(notice);
    expect(box.querySelector("textarea")).toBeNull();
  });

  it("a failed save keeps the editor with its text; the notice goes after 3.5 s", async () => {
    const b = backend({
      ...BASE,
      "settings.reveal_wg_default": () => ({ config: "" }),
      "settings.set_wg_default": () => Promise.reject({ code: -32050, message: "not_authenticated" }),
    });
    await mount(b.call, "Conexão");
    await click("Definir");
    await settle();
    expect(button("Salvar config")!.disabled).toBe(true);
    const area = box.querySelector("textarea")!;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(area, "  [Interface]\nPrivateKey = k\n ");
      area.dispatchEvent(new Event("input", { bubbles: true }));
    });
    vi.useFakeTimers();
    await click("Salvar config");
    await act(async () => vi.advanceTimersByTime(0));
    expect(b.calls.find((c) => c[0] === "settings.set_wg_default")![1]).toEqual({ config: "[Interface]\nPrivateKey = k" });
    expect(text()).toContain("Falha ao salvar — faça login.");
    expect(box.querySelector("textarea")!.value).toBe("  [Interface]\nPrivateKey = k\n ");
    expect(text()).toContain("· nenhuma");
    await act(async () => vi.advanceTimersByTime(3499));
    expect(text()).toContain("Falha ao salvar — faça login.");
    await act(async () => vi.advanceTimersByTime(1));
    expect(text()).not.toContain("Falha ao salvar");
  });

  it("removing asks first; a refusal asks and changes nothing, a failure shows its notice", async () => {
    const b = backend({
      ...BASE,
      "settings.get": () => ({ prefs: DEFAULT_PREFS, account: null, wg_default_present: true, sync_available: false }),
      "settings.clear_wg_default": () => Promise.reject({ message: "internal_error" }),
    });
    await mount(b.call, "Conexão");
    expect(text()).toContain("· ✓ definida");
    await click("Remover");
    expect(await waitAsk()).toBe("Remover a VPN padrão?");
    await answerAsk(false);
    await settle();
    expect(b.methods()).not.toContain("settings.clear_wg_default");
    await click("Remover");
    expect(await waitAsk()).toBe("Remover a VPN padrão?");
    await answerAsk(true);
    await settle();
    expect(b.methods().filter((m) => m === "settings.clear_wg_default").length).toBe(1);
    expect(text()).toContain("Falha ao remover.");
    expect(text()).toContain("· ✓ definida");
  });

  it("the card's buttons are disabled while one of its calls runs", async () => {
    let answer!: (v: unknown) => void;
    const b = backend({
      ...BASE,
      "settings.get": () => ({ prefs: DEFAULT_PREFS, account: null, wg_default_present: true, sync_available: false }),
      "settings.reveal_wg_default": () => new Promise((r) => (answer = r)),
    });
    await mount(b.call, "Conexão");
    await click("Editar");
    expect(button("Editar")!.disabled).toBe(true);
    expect(button("Remover")!.disabled).toBe(true);
    await act(async () => answer({ config: "[Interface]" }));
    await settle();
    expect(box.querySelector("textarea")!.value).toBe("[Interface]");
    expect(button("Cancelar")!.disabled).toBe(false);
  });
});

describe("App tab", () => {
  /** A desktop bridge whose commands answer from `script`. */
  function desktop(script: Record<string, (args?: Record<string, unknown>) => unknown>) {
    const calls: string[] = [];
    const bridge: Bridge = {
      async invoke(cmd, args) {
        calls.push(cmd);
        const fn = script[cmd];
        if (!fn) throw `${cmd} not allowed`;
        return fn(args);
      },
      listen: async () => () => undefined,
      openUrl: async () => undefined,
    };
    (window as { __QUORVANE__?: unknown }).__QUORVANE__ = {};
    setBridge(bridge);
    return calls;
  }
  const OFFER = { rid: 1, currentVersion: "0.5.53", version: "0.5.54", date: "", body: "", rawJson: {} };
  const area = () => box.querySelector(".settings-update")!.textContent;

  it("checks, finds nothing, and returns with OK", async () => {
    desktop({ "plugin:app|version": () => "0.5.53", "plugin:updater|check": () => null });
    await mount(backend(BASE).call, "App");
    expect(text()).toContain("Quorvane instalado0.5.53");
    expect(text()).toContain("Verificação automáticaO app verifica atualizações ao iniciar.Ativa");
    await click("Verificar");
    await settle();
    expect(area()).toBe("✓ Você está na versão mais recente.OK");
    await click("OK");
    expect(area()).toBe("Verificar");
  });

  it("a failed check shows its text and the button again", async () => {
    desktop({ "plugin:app|version": () => "0.5.53", "plugin:updater|check": () => Promise.reject("update check failed: Couldn't connect to server") });
    await mount(backend(BASE).call, "App");
    await click("Verificar");
    await settle();
    expect(area()).toBe("Verificar");
    expect(box.querySelector(".error-line")!.textContent).toBe("Falha na atualização: update check failed: Couldn't connect to server");
    // A new check clears the error.
    let answer!: (v: unknown) => void;
    desktop({ "plugin:updater|check": () => new Promise((r) => (answer = r)) });
    await click("Verificar");
    expect(area()).toBe("Verificando…");
    expect(box.querySelector(".error-line")).toBeNull();
    await act(async () => answer(null));
  });

  it("installs an update, then restarts; a failed install offers it again with the error", async () => {
    let install: () => unknown = () => Promise.reject("the update's signature was refused: the signature was made with another key");
    const calls = desktop({
      "plugin:app|version": () => "0.5.53",
      "plugin:updater|check": () => OFFER,
      "plugin:updater|download_and_install": () => install(),
      "plugin:process|restart": () => null,
    });
    await mount(backend(BASE).call, "App");
    expect(text()).not.toContain("Nova versão disponível");
    await click("Verificar");
    await settle();
    expect(area()).toBe("Versão 0.5.54 pronta para instalar.Instalar 0.5.54");
    expect(text()).toContain("Nova versão disponível0.5.54");
    await click("Instalar 0.5.54");
    await settle();
    expect(area()).toBe("Versão 0.5.54 pronta para instalar.Instalar 0.5.54");
    expect(box.querySelector(".error-line")!.textContent).toBe(
      "Falha na atualização: the update's signature was refused: the signature was made with another key",
    );
    let done!: () => void;
    install = () => new Promise<null>((r) => (done = () => r(null)));
    await click("Instalar 0.5.54");
    expect(area()).toBe("Baixando…");
    expect(box.querySelector(".error-line")).toBeNull();
    await act(async () => done());
    expect(area()).toBe("Instalado — reinicie para aplicar.Reiniciar agora");
    await click("Reiniciar agora");
    expect(calls.at(-1)).toBe("plugin:process|restart");
  });
});
