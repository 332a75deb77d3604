// The multi-host runner's decisions: host list and choice, parallelism, readiness, the confirmation
// word, result card texts and styles, and which poll replies the view still follows.
import { dangerCheck } from "../../model/safety";

/** A saved host as `vault.list` gives it (the fields the runner reads). */
export type RunnerHost = { id: number; label?: string | null; address?: string | null; protocol?: string | null; local?: boolean };

export type RowStatus = "pending" | "running" | "done" | "error" | "canceled";

/** One host's row of a job, as `exec.run` and `exec.status` give it. */
export type ExecRow = {
  host_id: number | string;
  label: string;
  status: RowStatus | string;
  exit_code: number | null;
  stdout: string;
  stderr: string;
  error: string | null;
  duration_ms: number | null;
};

/** Hosts at once when the user has not changed it. */
export const DEFAULT_PARALLELISM = 3;
/** The backend runs at most this many hosts of one job at once. */
export const MAX_PARALLELISM = 16;
/** Wait before the first status poll of a job. */
export const FIRST_POLL_MS = 300;
/** Wait after each poll's answer (or failure) before the next. */
export const POLL_MS = 500;
/** The word a dangerous command needs before it runs. */
export const CONFIRM_WORD = "CONFIRMAR";
/** Shown when the backend no longer knows the followed job. */
export const JOB_GONE = "O serviço local não conhece mais este job — acompanhamento encerrado.";

const ERROR_TEXTS: Readonly<Record<string, string>> = {
  host_not_found: "host não encontrado",
  telnet_unsupported: "Telnet não suporta exec — use sessão interativa",
  wg_unsupported: "host WireGuard — use sessão interativa",
  jump_unsupported: "host com jump — use sessão interativa",
  needs_credentials: "sem chave/senha salva",
  host_key_unknown: "host key desconhecida (conecte interativamente 1x)",
  host_key_mismatch: "host key NÃO confere (possível MITM)",
  auth_failed: "autenticação falhou",
  unreachable: "inacessível",
  exec_timeout: "tempo esgotado",
  exec_failed: "falhou",
};

/** The text of a row's error code; an unlisted code is shown unchanged. */
export function errorText(code: string | null): string {
  const c = code ?? "";
  return Object.prototype.hasOwnProperty.call(ERROR_TEXTS, c) ? ERROR_TEXTS[c] : c;
}

/** The hosts the runner offers: every saved host but the page's local pseudo-hosts. */
export function runnerHosts(list: unknown): RunnerHost[] {
  return (Array.isArray(list) ? (list as RunnerHost[]) : []).filter((h) => h && typeof h === "object" && h.local !== true);
}

/** A host's name in the list: its label, else its address. */
export function hostName(h: RunnerHost): string {
  return String(h.label || h.address || "");
}

export const isTelnet = (h: RunnerHost) => String(h.protocol ?? "").toLowerCase() === "telnet";

/** The selected ids in the order of the host list. */
export function selectedIds(hosts: readonly RunnerHost[], selected: ReadonlySet<number>): number[] {
  return hosts.filter((h) => selected.has(h.id)).map((h) => h.id);
}

/** The parallelism typed: a whole number held within 1 and 16; text that is no number gives 1. */
export function parallelismValue(text: string): number {
  const n = Math.trunc(Number(text));
  if (!text.trim() || !Number.isFinite(n)) return 1;
  return Math.min(MAX_PARALLELISM, Math.max(1, n));
}

/** Whether the run button may open the confirmation. */
export function canRun(command: string, selectedCount: number, running: boolean): boolean {
  return !!command.trim() && selectedCount > 0 && !running;
}

/** The danger check of the command: whether it is dangerous and the labels that matched. */
export function commandDanger(command: string): { danger: boolean; labels: string[] } {
  const d = dangerCheck(command);
  return { danger: d.danger, labels: d.matched };
}

/** Whether "Rodar" is enabled: always for a harmless command, else only with the confirmation word. */
export function confirmReady(danger: boolean, word: string): boolean {
  return !danger || word.trim().toUpperCase() === CONFIRM_WORD;
}

export type CardStyle = "ok" | "nonzero" | "error" | "running" | "idle";

/** A result card's style. */
export function cardStyle(r: ExecRow): CardStyle {
  if (r.status === "done") return r.exit_code === 0 ? "ok" : "nonzero";
  if (r.status === "error") return "error";
  if (r.status === "running") return "running";
  return "idle";
}

/** A result card's status text. */
export function statusText(r: ExecRow): string {
  switch (r.status) {
    case "done":
      return `exit ${r.exit_code ?? ""}`;
    case "error":
      return `⚠ ${errorText(r.error)}`;
    case "running":
      return "rodando…";
    case "pending":
      return "na fila";
    case "canceled":
      return "cancelado";
    default:
      return String(r.status);
  }
}

/** " · " and the duration for a row that has one. */
export function durationText(r: ExecRow): string {
  return typeof r.duration_ms === "number" ? ` · ${r.duration_ms}ms` : "";
}

/** Whether a card has output to open. */
export function hasOutput(r: ExecRow): boolean {
  return !!r.stdout || !!r.stderr;
}

/** What a status poll's outcome means for the view following `followed`. */
export type PollOutcome =
  | { kind: "stale" }
  | { kind: "rows"; rows: ExecRow[]; done: boolean }
  | { kind: "gone" }
  | { kind: "retry" };

/**
 * Reads one poll outcome for job `asked` while the view follows `followed`: a reply for another job
 * (or after the view dropped its job) is stale; "job_not_found" ends the following; any other failure
 * is retried.
 */
export function pollOutcome(
  followed: string | null,
  asked: string,
  reply: { ok: true; value: unknown } | { ok: false; message: string },
): PollOutcome {
  if (followed !== asked) return { kind: "stale" };
  if (!reply.ok) return reply.message === "job_not_found" ? { kind: "gone" } : { kind: "retry" };
  const v = (reply.value ?? {}) as { rows?: unknown; done?: unknown };
  return { kind: "rows", rows: Array.isArray(v.rows) ? (v.rows as ExecRow[]) : [], done: v.done === true };
}
