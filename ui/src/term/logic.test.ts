import { describe, expect, it } from "vitest";
import {
  acceptHostKey,
  readTail,
  errorText,
  hintFor,
  isLinuxWebKit,
  onChannelClose,
  onOpenError,
  openParams,
  reconnectDelay,
  snippetInput,
  statusLine,
  drawsWithWebgl,
  withSecret,
  type Creds,
} from "./logic";

const NONE: Creds = { accepted_hosts: [] };

describe("close codes", () => {
  it.each([
    [4000, "", "connected", { kind: "close-pane" }],
    [4001, "", "connected", { kind: "ended" }],
    [4002, "", "connected", { kind: "reconnect" }],
    [1008, " bad handshake ", "connected", { kind: "reconnect", line: "[canal recusado: bad handshake — reconectando]" }],
    [1008, "", "connecting", { kind: "reconnect", line: "[canal recusado — reconectando]" }],
    [1000, "channel_recv_error", "connected", { kind: "line", line: "[sessão encerrada: channel_recv_error]" }],
    [1006, "", "connected", { kind: "line", line: "[sessão encerrada (código 1006)]" }],
    [1000, "", "connected", { kind: "line", line: "[sessão encerrada]" }],
    [1005, "  ", "connected", { kind: "line", line: "[sessão encerrada]" }],
    [0, "", "connected", { kind: "line", line: "[sessão encerrada]" }],
    [1006, "", "reconnecting", { kind: "reconnect" }],
    [1006, "", "connecting", { kind: "none" }],
    [1000, "x", "session-ended", { kind: "none" }],
  ] as const)("code %i reason %j in %s", (code, reason, state, action) => {
    expect(onChannelClose(code, reason, state)).toEqual(action);
  });

  it("writes status lines dim between line breaks", () => {
    expect(statusLine("[x]")).toBe("\r\n\x1b[2m[x]\x1b[0m\r\n");
  });
});

describe("open errors", () => {
  const held: Creds = { accepted_hosts: ["a"], password: "p", jump_password: "j", key_passphrase: "k", jump_key_passphrase: "jk" };
  it.each([
    ["needs_password", {}, "need-password", "password", ""],
    ["needs_password", { hop: "jump" }, "need-password", "jump_password", ""],
    ["auth_failed", {}, "need-password", "password", "Autenticação falhou. Verifique a senha."],
    ["key_passphrase_required", {}, "need-passphrase", "key_passphrase", ""],
    ["key_passphrase_required", { hop: "jump" }, "need-passphrase", "jump_key_passphrase", ""],
  ] as const)("%s %j forgets the hop's secret", (message, data, state, forgotten, error) => {
    const r = onOpenError({ message, data }, held, {});
    expect(r.state).toBe(state);
    expect(r.creds[forgotten]).toBeUndefined();
    const kept = (["password", "jump_password", "key_passphrase", "jump_key_passphrase"] as const).filter((k) => k !== forgotten);
    for (const k of kept) expect(r.creds[k]).toBe(held[k]);
    expect(r.prompt.error).toBe(error);
    expect(r.prompt.hop).toBe((data as { hop?: string }).hop ?? "dest");
  });

  it.each([
    [{ always_save_passwords: true }, "dest", true],
    [{ always_save_passwords: true, never_save_passwords: true }, "dest", false],
    [{ always_save_passwords: true }, "jump", false],
    [{}, "dest", false],
  ] as const)("remember box with %j on %s", (behavior, hop, ticked) => {
    expect(onOpenError({ message: "needs_password", data: { hop } }, NONE, behavior).prompt.remember).toBe(ticked);
  });

  it.each([
    ["host_key_unknown", "need-hostkey"],
    ["host_key_mismatch", "mismatch"],
  ] as const)("%s keeps the key data", (message, state) => {
    const data = { hop: "jump", host_spec: "[h]:22", fingerprint: "SHA256:x" };
    const r = onOpenError({ message, data }, NONE, {});
    expect(r.state).toBe(state);
    expect(r.prompt.hop).toBe("jump");
    expect(state === "need-hostkey" ? r.prompt.hostKey : r.prompt.mismatch).toEqual(data);
  });

  it.each([
    [{ message: "connection_refused", data: { host: "db", port: 22 } }, "Conexão recusada — porta fechada.", /^Nada respondeu em db:22: .* Se este host é a sua própria máquina/],
    [{ message: "weird_code" }, "weird_code", /^$/],
    [{}, "erro", /^$/],
    [new Error(""), "erro", /^$/],
    [{ message: "dns_error", data: {} }, "Nome do host não resolvido.", /^$/],
  ])("other failures: %j", (err, text, hint) => {
    const r = onOpenError(err, NONE, {});
    expect(r.state).toBe("error");
    expect(r.prompt.error).toBe(text);
    expect(r.prompt.hint).toMatch(hint);
  });

  it.each([
    ["connection_refused", { host: " LocalHost " }, "Como aponta para a sua própria máquina"],
    ["connection_refused", { host: "mac.local" }, "Como aponta para a sua própria máquina"],
    ["connection_refused", {}, "Nada respondeu: a porta está fechada."],
    ["connect_timeout", { host: "x" }, "Sem resposta em x dentro do tempo limite"],
    ["host_unreachable", { host: "x", port: 2222 }, "Sem rota até o host em x:2222 —"],
    ["dns_error", { host: "nohost" }, "Não foi possível resolver o nome “nohost”. Confira o endereço e o DNS."],
  ])("hint for %s %j", (code, data, part) => {
    expect(hintFor(code, data)).toContain(part);
  });

  it("error texts fall back to the code", () => {
    expect(errorText("invalid_key")).toBe("Chave privada inválida ou corrompida.");
    expect(errorText("zzz")).toBe("zzz");
  });
});

describe("credentials to send", () => {
  it("sends accepted hosts and only the secrets held", () => {
    let c = acceptHostKey(NONE, { host_spec: "[127.0.0.1]:2200", fingerprint: "SHA256:old" });
    c = acceptHostKey(c, { host_spec: "[127.0.0.1]:2200", fingerprint: "SHA256:a" });
    c = acceptHostKey(c, { host_spec: "[jump]:22", fingerprint: "SHA256:j" });
    c = withSecret(c, "password", "jump", "jp");
    c = withSecret(c, "passphrase", "dest", "kp");
    expect(openParams(5, 80, 24, c)).toEqual({
      host_id: 5,
      cols: 80,
      rows: 24,
      accepted_hosts: ["[127.0.0.1]:2200", "[jump]:22"],
      accepted_fingerprints: { "[127.0.0.1]:2200": "SHA256:a", "[jump]:22": "SHA256:j" },
      jump_password: "jp",
      key_passphrase: "kp",
    });
    expect(acceptHostKey(c, null)).toBe(c);
    expect(openParams(1, 2, 3, NONE)).toEqual({ host_id: 1, cols: 2, rows: 3, accepted_hosts: [] });
  });
});

describe("reconnection", () => {
  it.each([
    [1, 0, 1000],
    [2, 0, 2000],
    [5, 0, 16000],
    [6, 0, 30000],
    [8, 0.999, 30399],
    [3, 0.5, 4200],
  ])("attempt %i jitter %f waits %i ms", (n, r, ms) => {
    expect(reconnectDelay(n, r)).toBe(ms);
  });
});

describe("helpers", () => {
  it.each([
    ["ls\n\n\n", "ls\n"],
    ["ls", "ls\n"],
    ["a\nb", "a\nb\n"],
  ])("snippet %j", (s, out) => expect(snippetInput(s)).toBe(out));

  it.each([
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.0 Safari/605.1.15", true],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36", false],
    ["Mozilla/5.0 (Macintosh) AppleWebKit/605.1.15 Safari/605.1.15", false],
  ])("WebKitGTK detection %s", (ua, want) => expect(isLinuxWebKit(ua)).toBe(want));

  const CHROME = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";
  const WEBKITGTK = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15";
  it.each([
    [CHROME, "ANGLE (NVIDIA, NVIDIA GeForce RTX 3060 Direct3D11 vs_5_0 ps_5_0, D3D11)", true],
    [CHROME, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", true],
    [CHROME, null, true],
    [CHROME, "ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)", false],
    [CHROME, "Google SwiftShader", false],
    [CHROME, "llvmpipe (LLVM 15.0.6, 256 bits)", false],
    [CHROME, "softpipe", false],
    [CHROME, "Microsoft Basic Render Driver (Software Adapter)", false],
    [WEBKITGTK, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false],
    [WEBKITGTK, null, false],
  ])("WebGL renderer in %s on %s: %s", (ua, gl, want) => expect(drawsWithWebgl(ua, gl)).toBe(want));
});

describe("readTail", () => {
  const screen = (rows: string[]) => (i: number) => rows[i] ?? "";
  const rows = ["one", "two  ", "", "three", "$ ls   ", "", "  "];
  it.each([
    ["the last lines from the cursor up, trimmed", rows, 4, 3, "\nthree\n$ ls"],
    ["blank lines below the last text skipped", rows, 6, 2, "three\n$ ls"],
    ["all when fewer exist", rows, 6, 50, "one\ntwo\n\nthree\n$ ls"],
    ["lines below the cursor never read", rows, 1, 10, "one\ntwo"],
    ["nothing for 0 lines", rows, 6, 0, ""],
    ["a blank screen", ["", "  "], 1, 10, ""],
  ])("%s", (_n, r, cursor, n, want) => expect(readTail(screen(r), cursor, n)).toBe(want));

  it("reads at most 200 lines", () => {
    const many = Array.from({ length: 500 }, (_, i) => `l${i}`);
    const out = readTail(screen(many), 499, 1000).split("\n");
    expect(out).toHaveLength(200);
    expect(out[0]).toBe("l300");
    expect(out.at(-1)).toBe("l499");
  });
});
