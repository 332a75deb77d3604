// The chat panel's decisions: what a send attaches and carries, how a turn reply changes the
// thread, the error lines, the approval rule, and how a message text is cut into parts.
import { secretCheck } from "../../model/safety";
import type { Host } from "../../model/host";

export type Seal = { attached: boolean; lines: number; redactedKinds: string[] };

export type ChatMessage = { role: "user" | "assistant"; text: string; note?: boolean; seal?: Seal };

export type Danger = { danger: boolean; matched: string[] };

export type CommandProposal = { chat_id: string; tool_use_id: string; command: string; why: string; danger: Danger };

export type TurnReply = {
  text?: string;
  done?: boolean;
  proposal?: CommandProposal;
  executed?: { host_id: unknown; exit_code: number | null; error: string | null };
};

export type ProviderInfo = { name: string; type?: string; model?: string; key_present?: boolean };

export type ProvidersReply = { providers?: ProviderInfo[]; default_provider?: string; read_lines?: unknown };

/** Work in progress on a thread: a send ("pensando…") or an approval or denial ("executando…"). */
export type Busy = "send" | "run";

/** One scope's chat: the messages (stored), the typed text, the pending proposal, the work in progress and the error line. */
export type ChatThread = {
  msgs: ChatMessage[];
  input: string;
  proposal: CommandProposal | null;
  busy: Busy | null;
  error: string;
};

export const EMPTY_THREAD: ChatThread = { msgs: [], input: "", proposal: null, busy: null, error: "" };

/** The number of earlier messages sent with a new one. */
export const HISTORY_SENT = 20;
/** Lines asked of the pane until the provider list says otherwise. */
export const DEFAULT_READ_LINES = 100;
export const CONFIRM_WORD = "CONFIRMAR";

export const UNATTACHED: Seal = { attached: false, lines: 0, redactedKinds: [] };

export type Attachment = { text: string; lines: number; host_label: string };

/** What a send carries from the pane: nothing, a refusal (clear secrets), or the masked excerpt. */
export type AttachDecision =
  | { kind: "none"; seal: Seal }
  | { kind: "blocked"; labels: string[] }
  | { kind: "attach"; attach: Attachment; seal: Seal };

/** decideAttachment: the excerpt read from the pane (null without a source or with 0 lines). */
export function decideAttachment(excerpt: string | null, hostLabel: string): AttachDecision {
  if (excerpt === null || excerpt.trim() === "") return { kind: "none", seal: UNATTACHED };
  const c = secretCheck(excerpt);
  if (c.blocked) return { kind: "blocked", labels: c.blockLabels };
  const lines = excerpt.split("\n").length;
  return {
    kind: "attach",
    attach: { text: c.masked, lines, host_label: hostLabel },
    seal: { attached: true, lines, redactedKinds: c.redactedKinds },
  };
}

/** historyForSend: the thread's messages before the new one, notes left out, the last 20, role and text. */
export function historyForSend(msgs: ChatMessage[]): { role: string; text: string }[] {
  return msgs
    .filter((m) => !m.note)
    .slice(-HISTORY_SENT)
    .map((m) => ({ role: m.role, text: m.text }));
}

/** sendParams: the parameters of `agent.send`. */
export function sendParams(message: string, provider: string, earlier: ChatMessage[], attach: Attachment | null) {
  const p: Record<string, unknown> = { message, provider_name: provider, history: historyForSend(earlier) };
  if (attach) p.attach_buffer = attach;
  return p;
}

/** The note that reports a run: the host, then the error code or the exit code. */
export function executedNote(e: NonNullable<TurnReply["executed"]>): ChatMessage {
  const outcome = e.error ? `erro: ${e.error}` : `exit ${e.exit_code}`;
  return { role: "assistant", note: true, text: `⚙ executado em host ${String(e.host_id)} · ${outcome}` };
}

/** applyReply: the thread after a turn reply (the note of a run, the answer, the proposal). */
export function applyReply(t: ChatThread, r: TurnReply): ChatThread {
  const msgs = [...t.msgs];
  if (r.executed) msgs.push(executedNote(r.executed));
  if (r.text) msgs.push({ role: "assistant", text: r.text });
  const proposal = r.done === false && r.proposal ? r.proposal : null;
  return { ...t, msgs, proposal };
}

export type RpcFailure = { message?: string; data?: Record<string, unknown> } | null | undefined;

/** errorLine: the line shown for a failed send, approval or denial, and whether the proposal goes. */
export function errorLine(err: RpcFailure, velqaSignupUrl: string): { text: string; dropProposal: boolean } {
  const msg = typeof err?.message === "string" ? err.message : "";
  const data = err?.data ?? {};
  switch (msg) {
    case "no_api_key":
      if (data.env === "VELQA_API_KEY")
        return {
          text: `Sem chave do VELQA. Crie sua conta gratuita e gere a chave em ${velqaSignupUrl}, depois salve-a em Settings → Agente (fica cifrada no cofre do app).`,
          dropProposal: false,
        };
      return {
        text: `Sem chave de API para este provedor (slot ${typeof data.env === "string" && data.env ? data.env : "?"}). Salve a chave em Settings → Agente — fica cifrada no cofre do app.`,
        dropProposal: false,
      };
    case "redact_blocked": {
      const reasons = Array.isArray(data.reasons) ? data.reasons.map(String) : [];
      return { text: `Envio bloqueado pelo backstop (segredo no terminal: ${reasons.join(", ")}).`, dropProposal: false };
    }
    case "chat_not_found":
    case "stale_proposal":
      return { text: "Proposta expirada — recomece a conversa.", dropProposal: true };
    case "provider_failed":
      return { text: "O provedor falhou. Verifique a chave/endpoint.", dropProposal: false };
    case "not_authenticated":
      return { text: "Sessão não autenticada — refaça o login.", dropProposal: false };
    default:
      return { text: msg || "erro", dropProposal: false };
  }
}

/** canApprove: a proposal, nothing running, a host chosen and, when dangerous, the confirmation word. */
export function canApprove(p: CommandProposal | null, running: boolean, hostId: string, confirm: string): boolean {
  if (!p || running || hostId === "") return false;
  return !p.danger?.danger || confirm.trim().toUpperCase() === CONFIRM_WORD;
}

/** The panel is locked while it sends, while a run is in progress and while a proposal waits. */
export function isLocked(t: ChatThread): boolean {
  return t.busy !== null || t.proposal !== null;
}

/** runHosts: the hosts a proposal may run on (saved, not local, not Telnet). */
export function runHosts(hosts: Host[]): Host[] {
  return hosts.filter((h) => !h.local && h.protocol !== "telnet" && typeof h.id === "number" && h.id >= 0);
}

/** The provider option's text. */
export function providerOption(p: ProviderInfo): string {
  return `${p.name} · ${p.model ?? ""}${p.key_present === false ? " (sem chave)" : ""}`;
}

/** The selection after a provider list came: kept when the name still exists, else the default. */
export function nextSelection(current: string, r: ProvidersReply): string {
  const list = Array.isArray(r.providers) ? r.providers : [];
  if (current && list.some((p) => p.name === current)) return current;
  return typeof r.default_provider === "string" ? r.default_provider : "";
}

/** The seal line under a user message. */
export function sealLine(s: Seal | undefined): string {
  if (!s || !s.attached) return "sem leitura do terminal";
  const k = s.redactedKinds?.length ?? 0;
  return `📎 anexou ${s.lines} linha(s) do terminal` + (k ? ` · ${k} trecho(s) mascarado(s)` : "");
}

export type MessagePart = { kind: "text"; text: string } | { kind: "code"; lang: string; code: string };

const FENCE = /```([^\n`]*)\n([\s\S]*?)```/g;

/** splitMessage: text parts and fenced code parts, in order (empty text parts left out). */
export function splitMessage(text: string): MessagePart[] {
  const out: MessagePart[] = [];
  const pushText = (t: string) => {
    const tidy = tidyText(t);
    if (tidy) out.push({ kind: "text", text: tidy });
  };
  let at = 0;
  for (const m of text.matchAll(FENCE)) {
    pushText(text.slice(at, m.index));
    out.push({ kind: "code", lang: m[1].trim(), code: m[2].replace(/\n$/, "") });
    at = m.index! + m[0].length;
  }
  pushText(text.slice(at));
  return out;
}

/** tidyText: leading and trailing line feeds off, runs of three or more line feeds made two. */
export function tidyText(t: string): string {
  return t.replace(/^\n+|\n+$/g, "").replace(/\n{3,}/g, "\n\n");
}

export type InlinePart = { code: boolean; text: string };

/** inlineParts: a text part cut at inline code spans. */
export function inlineParts(text: string): InlinePart[] {
  const out: InlinePart[] = [];
  let at = 0;
  for (const m of text.matchAll(/`([^`\n]+)`/g)) {
    if (m.index! > at) out.push({ code: false, text: text.slice(at, m.index) });
    out.push({ code: true, text: m[1] });
    at = m.index! + m[0].length;
  }
  if (at < text.length) out.push({ code: false, text: text.slice(at) });
  return out;
}
