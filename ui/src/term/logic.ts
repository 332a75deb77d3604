// Terminal pane decisions: open payloads, error texts and hints, prompts, close codes, reconnection.

export type PaneState =
  | "need-plaintext-ack"
  | "connecting"
  | "connected"
  | "reconnecting"
  | "session-ended"
  | "reconnect-failed"
  | "need-hostkey"
  | "mismatch"
  | "need-password"
  | "need-passphrase"
  | "error";

export type Hop = "dest" | "jump";

export type Creds = {
  accepted_hosts: string[];
  /** The fingerprint shown for each accepted host: a retry that meets another key asks again. */
  accepted_fingerprints?: Record<string, string>;
  password?: string;
  jump_password?: string;
  key_passphrase?: string;
  jump_key_passphrase?: string;
};

export const MAX_ATTEMPTS = 8;
export const BASE_DELAY_MS = 1000;
export const MAX_DELAY_MS = 30_000;
export const STABLE_MS = 10_000;
export const RESIZE_DEBOUNCE_MS = 80;

export const ERROR_TEXTS: Record<string, string> = {
  auth_failed: "Autenticação falhou. Verifique a senha.",
  host_unreachable: "Host inacessível (sem rota até ele).",
  connection_refused: "Conexão recusada — porta fechada.",
  dns_error: "Nome do host não resolvido.",
  connect_timeout: "Tempo de conexão esgotado.",
  connection_failed: "Falha ao estabelecer a conexão.",
  host_not_found: "Host não encontrado.",
  not_authenticated: "Sessão não autenticada — refaça o login.",
  unknown_session: "Sessão desconhecida.",
  invalid_key: "Chave privada inválida ou corrompida.",
  local_shell_failed: "Não foi possível abrir o terminal local.",
};

const NETWORK_CODES = new Set([
  "connection_refused",
  "connect_timeout",
  "host_unreachable",
  "dns_error",
  "connection_failed",
  "host_not_found",
]);

/** Failures that, during an automatic reconnection, only schedule the next attempt. */
export function isNetworkFailure(code: string): boolean {
  return NETWORK_CODES.has(code);
}

export type RpcErr = { message: string; data: Record<string, unknown> };

/** The error's code and data, whatever the rejection carried. */
export function rpcError(err: unknown): RpcErr {
  const e = err as { message?: unknown; data?: unknown } | null;
  const message = typeof e?.message === "string" ? e.message : "";
  const data = typeof e?.data === "object" && e.data !== null ? (e.data as Record<string, unknown>) : {};
  return { message, data };
}

export function errorText(code: string): string {
  return ERROR_TEXTS[code] ?? (code || "erro");
}

const LOOPBACK_NAMES = new Set(["localhost", "127.0.0.1", "::1", "ip6-localhost"]);

export function hintFor(code: string, data: Record<string, unknown>): string {
  const host = typeof data.host === "string" && data.host ? data.host : "";
  const port = data.port !== undefined && data.port !== null && data.port !== "" ? `:${data.port}` : "";
  const at = host ? ` em ${host}${port}` : "";
  switch (code) {
    case "connection_refused": {
      const h = host.trim().toLowerCase();
      const own = host && (LOOPBACK_NAMES.has(h) || h.endsWith(".local"));
      return (
        `Nada respondeu${at}: a porta está fechada. O servidor SSH (sshd) pode estar desligado, a porta pode estar errada, ou um firewall está bloqueando.` +
        (own
          ? " Como aponta para a sua própria máquina, ligue o servidor SSH dela — no macOS: Ajustes do Sistema → Geral → Compartilhamento → “Login Remoto” (ou no Terminal: sudo systemsetup -setremotelogin on)."
          : " Se este host é a sua própria máquina, ligue o servidor SSH dela (macOS: “Login Remoto” em Ajustes → Geral → Compartilhamento; Windows: recurso “OpenSSH Server”; Linux: sshd).")
      );
    }
    case "connect_timeout":
      return `Sem resposta${at} dentro do tempo limite — host fora do ar, atrás de firewall que descarta pacotes, ou endereço/porta errados.`;
    case "host_unreachable":
      return `Sem rota até o host${at} — verifique a rede/VPN e se o endereço está correto.`;
    case "dns_error":
      return host ? `Não foi possível resolver o nome “${host}”. Confira o endereço e o DNS.` : "";
    default:
      return "";
  }
}

/** Parameters of `term.open`: the host, the size and the credentials held so far. */
export function openParams(hostId: number, cols: number, rows: number, creds: Creds): Record<string, unknown> {
  const p: Record<string, unknown> = { host_id: hostId, cols, rows, accepted_hosts: [...creds.accepted_hosts] };
  if (creds.accepted_fingerprints && Object.keys(creds.accepted_fingerprints).length)
    p.accepted_fingerprints = { ...creds.accepted_fingerprints };
  for (const k of ["password", "jump_password", "key_passphrase", "jump_key_passphrase"] as const)
    if (creds[k] !== undefined) p[k] = creds[k];
  return p;
}

export type Prompt = {
  hop: Hop;
  remember: boolean;
  error: string;
  hint: string;
  hostKey: Record<string, unknown> | null;
  mismatch: Record<string, unknown> | null;
};

export type PrefsForPrompt = { never_save_passwords?: boolean; always_save_passwords?: boolean };

/** What a failed open leads to: the next state, the credentials kept and the prompt's data. */
export function onOpenError(
  err: unknown,
  creds: Creds,
  behavior: PrefsForPrompt,
): { state: PaneState; creds: Creds; prompt: Prompt } {
  const { message, data } = rpcError(err);
  const hop: Hop = data.hop === "jump" ? "jump" : "dest";
  const prompt: Prompt = { hop, remember: false, error: "", hint: "", hostKey: null, mismatch: null };
  const next = { ...creds, accepted_hosts: [...creds.accepted_hosts] };
  switch (message) {
    case "host_key_unknown":
      return { state: "need-hostkey", creds: next, prompt: { ...prompt, hostKey: data } };
    case "host_key_mismatch":
      return { state: "mismatch", creds: next, prompt: { ...prompt, mismatch: data } };
    case "needs_password":
    case "auth_failed":
      delete next[hop === "jump" ? "jump_password" : "password"];
      return {
        state: "need-password",
        creds: next,
        prompt: {
          ...prompt,
          remember: hop === "dest" && !!behavior.always_save_passwords && !behavior.never_save_passwords,
          error: message === "auth_failed" ? ERROR_TEXTS.auth_failed : "",
        },
      };
    case "key_passphrase_required":
      delete next[hop === "jump" ? "jump_key_passphrase" : "key_passphrase"];
      return { state: "need-passphrase", creds: next, prompt };
    default:
      return { state: "error", creds: next, prompt: { ...prompt, error: errorText(message), hint: hintFor(message, data) } };
  }
}

/** The host-key answer: the shown key's host joins the accepted ones, bound to the shown fingerprint. */
export function acceptHostKey(creds: Creds, hostKey: Record<string, unknown> | null): Creds {
  const knownName = hostKey?.host_spec;
  if (typeof knownName !== "string") return creds;
  const fp = hostKey?.fingerprint;
  const next: Creds = { ...creds };
  if (!creds.accepted_hosts.includes(knownName)) next.accepted_hosts = [...creds.accepted_hosts, knownName];
  if (typeof fp === "string" && fp) next.accepted_fingerprints = { ...creds.accepted_fingerprints, [knownName]: fp };
  return next;
}

/** A typed password or passphrase, kept for the given hop. */
export function withSecret(creds: Creds, kind: "password" | "passphrase", hop: Hop, value: string): Creds {
  const key =
    kind === "password"
      ? hop === "jump"
        ? "jump_password"
        : "password"
      : hop === "jump"
        ? "jump_key_passphrase"
        : "key_passphrase";
  return { ...creds, [key]: value };
}

export type CloseAction =
  | { kind: "close-pane" }
  | { kind: "ended" }
  | { kind: "reconnect"; line?: string }
  | { kind: "line"; line: string }
  | { kind: "none" };

/** What a data-channel close means for the pane in the given state. */
export function onChannelClose(code: number, reason: string, state: PaneState): CloseAction {
  const r = (reason ?? "").trim();
  if (code === 4000) return { kind: "close-pane" };
  if (code === 4001) return { kind: "ended" };
  if (code === 4002) return { kind: "reconnect" };
  if (code === 1008) return { kind: "reconnect", line: `[canal recusado${r ? `: ${r}` : ""} — reconectando]` };
  if (state === "reconnecting") return { kind: "reconnect" };
  if (state === "connected") {
    const tail = r ? `: ${r}` : code !== 0 && code !== 1000 && code !== 1005 ? ` (código ${code})` : "";
    return { kind: "line", line: `[sessão encerrada${tail}]` };
  }
  return { kind: "none" };
}

/** A dim status line as written into the terminal. */
export function statusLine(text: string): string {
  return `\r\n\x1b[2m${text}\x1b[0m\r\n`;
}

/** Delay before automatic attempt n (from 1), with a jitter of 0..399 ms (`rand` in [0, 1)). */
export function reconnectDelay(attempt: number, rand: number): number {
  return Math.min(BASE_DELAY_MS * 2 ** (attempt - 1), MAX_DELAY_MS) + Math.floor(rand * 400);
}

/** A snippet as sent to the terminal: trailing line feeds removed, one line feed added. */
export function snippetInput(script: string): string {
  return script.replace(/\n+$/, "") + "\n";
}

/** WebKitGTK on Linux (not Chrome): no GPU renderer there. */
export function isLinuxWebKit(userAgent: string): boolean {
  return userAgent.includes("Linux") && !/Chrome|Chromium/.test(userAgent);
}

/** WebGL drawn by a software rasteriser: each frame costs the page's thread more than the DOM does. */
const SOFTWARE_GL = /swiftshader|llvmpipe|softpipe|software/i;

/**
 * Whether the widget draws with WebGL: not in WebKitGTK, and not when the WebGL device (its
 * unmasked renderer name, null when unknown) is a software rasteriser, whose frames hold the
 * page's thread long enough to delay the echo of the next key.
 */
export function drawsWithWebgl(userAgent: string, glRenderer: string | null): boolean {
  return !isLinuxWebKit(userAgent) && !(glRenderer !== null && SOFTWARE_GL.test(glRenderer));
}

/** The assistant reads at most this many lines of a pane. */
export const READER_MAX_LINES = 200;

/**
 * readTail: the last min(n, 200) lines of a terminal taken upwards from the cursor's line, each with
 * its trailing blanks trimmed, blank lines below the last non-blank one skipped, top to bottom.
 */
export function readTail(line: (i: number) => string, cursorLine: number, n: number): string {
  const want = Math.min(Math.floor(n), READER_MAX_LINES);
  if (!(want > 0)) return "";
  let i = cursorLine;
  while (i >= 0 && line(i).trimEnd() === "") i--;
  const out: string[] = [];
  for (; i >= 0 && out.length < want; i--) out.push(line(i).trimEnd());
  return out.reverse().join("\n");
}
