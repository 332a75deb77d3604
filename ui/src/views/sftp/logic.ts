// The SFTP browser's rules: error and state texts, remote path arithmetic, permission strings and
// prompts, sizes and speeds, transfer rows and the merge of one poll into the shown list.

export type Entry = { name: string; path: string; is_dir: boolean; size: number; mtime: number | null; mode: number };
export type TransferState = "queued" | "running" | "done" | "error" | "canceled";
export type Transfer = {
  transfer_id: string;
  direction: "download" | "upload";
  kind: "file" | "dir";
  name: string;
  bytes: number;
  total: number;
  state: TransferState | string;
  error: string;
  local_path: string;
  remote_path: string;
};
export type Sample = { bytes: number; time: number; state: string };

export const POLL_MS = 250;
export const DEFAULT_DOWNLOAD_DIR = "~/Downloads";

const ERROR_TEXTS: Record<string, string> = {
  no_such_path: "Caminho não encontrado.",
  permission_denied: "Permissão negada.",
  not_a_directory: "Não é uma pasta.",
  transfer_failed: "Falha na transferência.",
  transfer_canceled: "Cancelada.",
  unknown_session: "Sessão indisponível — reconecte o host.",
  sftp_unavailable: "Não foi possível abrir o SFTP (a sessão caiu).",
  local_io_error: "Erro ao acessar a pasta local.",
  validation_error: "Entrada inválida.",
  not_authenticated: "Não autenticado.",
};

/** The text of an error code; an unlisted code as it is, no code as "erro". */
export function errorText(code: string | null | undefined): string {
  if (!code) return "erro";
  return ERROR_TEXTS[code] ?? code;
}

/** The code of a failed call: the error object's `message`. */
export function errorCode(e: unknown): string {
  if (e && typeof e === "object" && "message" in e) {
    const m = (e as { message?: unknown }).message;
    if (typeof m === "string") return m;
  }
  return "";
}

const STATE_LABELS: Record<string, string> = { queued: "na fila", done: "concluído", canceled: "cancelado" };

export function stateLabel(state: string): string {
  return STATE_LABELS[state] ?? state;
}

export const active = (t: Transfer): boolean => t.state === "queued" || t.state === "running";

/** The folder above a path, trailing slashes removed first ("/home/user/" → "/home", "/home" → "/", "/" → "/"). */
export function parentPath(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  const i = trimmed.lastIndexOf("/");
  return i <= 0 ? "/" : trimmed.slice(0, i);
}

/** A name inside a folder: the folder without trailing slashes, "/", the name. */
export function childPath(dir: string, name: string): string {
  return `${dir.replace(/\/+$/, "")}/${name}`;
}

/** Where a rename moves an entry: the same folder, the new name. */
export function renameTarget(entryPath: string, name: string): string {
  return childPath(parentPath(entryPath), name);
}

/** "rwxr-x---": owner, group and other, "-" for each bit not set. */
export function permString(mode: number): string {
  const chars = "rwxrwxrwx";
  let out = "";
  for (let i = 0; i < 9; i++) out += mode & (1 << (8 - i)) ? chars[i] : "-";
  return out;
}

/** The permission prompt's starting answer: the twelve permission bits in octal, three digits at least. */
export function modeOctal(mode: number): string {
  return (mode & 0o7777).toString(8).padStart(3, "0");
}

/** A typed permission answer: three or four octal digits, else null. */
export function parseMode(answer: string): number | null {
  const t = answer.trim();
  return /^[0-7]{3,4}$/.test(t) ? parseInt(t, 8) : null;
}

export const renameQuestion = (name: string) => `Renomear "${name}" para:`;
export const deleteQuestion = (e: Entry) => `Excluir ${e.is_dir ? "a pasta" : "o arquivo"} "${e.name}"?`;
export const modeQuestion = (name: string) => `Permissões de "${name}" (octal, ex.: 644):`;
export const INVALID_MODE = "Permissões inválidas — use octal (ex.: 644).";
/** Shown while terminals are open but none is chosen. */
export const CHOOSE_SESSION = "Escolha uma sessão acima para navegar os arquivos.";

const UNITS = ["KB", "MB", "GB"];

function scaled(n: number, bytes: (n: number) => string): string {
  if (n < 1024) return bytes(n);
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < UNITS.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v.toFixed(1)} ${UNITS[i]}`;
}

/** A speed's amount: whole bytes under 1 KiB, else one decimal of KB, MB or GB. */
export const fmtSpeed = (n: number): string => scaled(n, (b) => `${Math.round(b)} B`);
/** An entry's size: bytes as they are under 1 KiB, else one decimal of KB, MB or GB. */
export const fmtSize = (n: number): string => scaled(n, (b) => `${b} B`);

export function percent(t: Pick<Transfer, "bytes" | "total">): number {
  if (!t.total) return 0;
  return Math.min(100, Math.round((t.bytes / t.total) * 100));
}

export const barWidth = (t: Transfer): number => (t.state === "done" ? 100 : percent(t));

/** The row's meta text: progress and speed while running, the error's text, else the state label. */
export function transferMeta(t: Transfer, speed: number | undefined): string {
  if (t.state === "running") return `${percent(t)}% · ${fmtSpeed(speed ?? 0)}/s`;
  if (t.state === "error") return errorText(t.error);
  return stateLabel(t.state);
}

export function transferTitle(t: Transfer): string {
  return `${t.direction === "download" ? "↓" : "↑"} ${t.kind === "dir" ? "📁 " : ""}${t.name}`;
}

/** The last segment of a local path, or the whole path when that segment is empty. */
export function localName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] || path;
}

/** The row shown for an accepted transfer until the first poll reports it. */
export function placeholder(id: string, direction: Transfer["direction"], kind: Transfer["kind"], name: string): Transfer {
  return { transfer_id: id, direction, kind, name, bytes: 0, total: 0, state: "queued", error: "", local_path: "", remote_path: "" };
}

/** The list with t in place of a row of the same id, else at the end. */
export function withTransfer(list: Transfer[], t: Transfer): Transfer[] {
  return list.some((x) => x.transfer_id === t.transfer_id)
    ? list.map((x) => (x.transfer_id === t.transfer_id ? t : x))
    : [...list, t];
}

export type PollState = {
  transfers: Transfer[];
  speeds: Record<string, number>;
  samples: Record<string, Sample>;
  dismissed: Set<string>;
};

/**
 * One poll's reply merged into the view: speeds from the byte difference since the last sample,
 * samples replaced, dismissed ids that the backend no longer reports forgotten, dismissed rows kept
 * out. `refresh` tells that an upload has just finished.
 */
export function applyPoll(prev: PollState, reported: Transfer[], now: number): PollState & { refresh: boolean } {
  const speeds: Record<string, number> = {};
  const samples = { ...prev.samples };
  let refresh = false;
  for (const t of reported) {
    const last = prev.samples[t.transfer_id];
    if (t.state === "running" && last && now > last.time) speeds[t.transfer_id] = (t.bytes - last.bytes) / ((now - last.time) / 1000);
    if (t.direction === "upload" && t.state === "done" && last && last.state !== "done") refresh = true;
    samples[t.transfer_id] = { bytes: t.bytes, time: now, state: t.state };
  }
  const ids = new Set(reported.map((t) => t.transfer_id));
  const dismissed = new Set([...prev.dismissed].filter((id) => ids.has(id)));
  return {
    transfers: reported.filter((t) => !prev.dismissed.has(t.transfer_id)),
    speeds,
    samples,
    dismissed,
    refresh,
  };
}
