// The import panel's decisions: the sources, the marks and texts of a preview and of a commit's
// result, which rows start selected, when a passphrase is asked, and what the two calls send.
import { errorMessage, type SyncStatus } from "../../common";

export type SourceId = "openssh" | "putty" | "moba" | "termius";

export type ImportSource = { id: SourceId; label: string; placeholder: string; hint: string };

export const SOURCES: ImportSource[] = [
  {
    id: "openssh",
    label: "OpenSSH (~/.ssh/config)",
    placeholder: "…ou cole aqui o conteúdo do seu ssh config",
    hint: "OpenSSH: host/porta/usuário (a chave é só referenciada).",
  },
  {
    id: "putty",
    label: "PuTTY (.reg de sessões)",
    placeholder: "cole aqui o .reg exportado das sessões PuTTY",
    hint: "PuTTY: o .ppk referenciado é convertido e cifrado no cofre.",
  },
  {
    id: "moba",
    label: "MobaXterm (.ini / .mxtsessions)",
    placeholder: "cole aqui o MobaXterm.ini ou um .mxtsessions",
    hint: "MobaXterm: sessões SSH; a chave (.ppk/OpenSSH) referenciada é cifrada no cofre. Senhas do cofre do MobaXterm não são importadas.",
  },
  {
    id: "termius",
    label: "Termius (CSV)",
    placeholder: "cole aqui o CSV exportado do Termius (Hosts → ⋯ → Export)",
    hint: "Termius: host/porta/usuário/grupo/tags; a senha do CSV, se houver, é cifrada no cofre.",
  },
];

export function sourceOf(id: SourceId): ImportSource {
  return SOURCES.find((s) => s.id === id) ?? SOURCES[0];
}

export type KeyStatus = { present?: boolean; supported?: boolean; encrypted?: boolean; reason?: string | null };

export type PreviewRow = {
  alias: string;
  address: string;
  port: number;
  username: string | null;
  identity_file: string | null;
  proxy_jump: string | null;
  group: string | null;
  tags: string[];
  has_password: boolean;
  status: "new" | "duplicate" | "invalid";
  key?: KeyStatus | null;
};

export type ImportPreview = {
  source: string;
  hosts: PreviewRow[];
  warnings: string[];
  stats: { total: number; new: number; duplicate: number; invalid: number };
};

export type CommitResult = {
  created: number;
  skipped: number;
  failed: number;
  failures: { alias: string; reason: string }[];
  sync: SyncStatus;
};

/** The mark beside a row's alias for its status (none for a new host). */
export function statusMark(status: string): string | null {
  if (status === "duplicate") return "• já existe";
  if (status === "invalid") return "• inválido (endereço)";
  return null;
}

/** The mark for a row's key file (none when the row names no key file). */
export function keyMark(key: KeyStatus | null | undefined): string | null {
  if (!key) return null;
  if (!key.present) return "⚠ chave não encontrada";
  if (!key.supported) return `⚠ chave: ${key.reason || "não suportada"}`;
  if (key.encrypted) return "🔒 chave (protegida)";
  return "🔑 chave";
}

const REQUEST_ERRORS: Record<string, string> = {
  file_not_found: "Arquivo não encontrado.",
  file_too_large: "Arquivo grande demais.",
  parse_failed: "Não consegui interpretar o arquivo.",
  unsupported_source: "Fonte ainda não suportada.",
  not_authenticated: "Faça login para importar.",
};

/** The error line of a failed preview or commit. */
export function requestErrorText(e: unknown): string {
  return REQUEST_ERRORS[errorMessage(e)] ?? "Falha ao importar.";
}

const FAILURE_REASONS: Record<string, string> = {
  ppk_bad_passphrase: "passphrase da chave incorreta",
  ppk_encrypted_no_passphrase: "chave protegida — informe a passphrase",
  ppk_unsupported: "tipo/cifra de chave não suportado",
  ppk_corrupt: "arquivo de chave inválido",
  key_file_not_found: "arquivo de chave não encontrado",
  no_username_for_key: "sessão sem usuário — chave não anexada",
  no_username_for_password: "sessão sem usuário — senha não anexada",
  invalid_address: "endereço inválido",
  create_failed: "falha ao criar o host",
};

/** The text of a commit failure's reason (an unlisted reason shown unchanged). */
export function failureText(reason: string): string {
  return FAILURE_REASONS[reason] ?? reason;
}

/** The rows a fresh preview selects: every new host. */
export function initialSelection(preview: ImportPreview): Set<number> {
  const s = new Set<number>();
  preview.hosts.forEach((r, i) => {
    if (r.status === "new") s.add(i);
  });
  return s;
}

/** Whether the commit needs a key passphrase: a key source with a protected key among the chosen rows. */
export function needsPassphrase(source: SourceId, preview: ImportPreview | null, selected: Set<number>): boolean {
  if (!preview || (source !== "putty" && source !== "moba")) return false;
  return preview.hosts.some((r, i) => selected.has(i) && !!r.key?.encrypted);
}

/** The preview call's params: the pasted text only when previewing it. */
export function previewParams(source: SourceId, pasted: string | null): Record<string, unknown> {
  return pasted === null ? { source } : { source, content: pasted };
}

/** A preview as shown, with the text it was made from (null when the backend read a file). */
export type ShownPreview = { preview: ImportPreview; content: string | null };

/**
 * The commit call's params. The text sent is the one the preview was made from, so the row indices
 * name the rows the user saw; the group is trimmed and left out when blank; the passphrase is sent
 * only when needed and typed.
 */
export function commitParams(
  source: SourceId,
  shown: ShownPreview,
  selected: Set<number>,
  group: string,
  passphrase: string,
): Record<string, unknown> {
  const p: Record<string, unknown> = { source };
  if (shown.content !== null) p.content = shown.content;
  p.selected = [...selected].sort((a, b) => a - b);
  const g = group.trim();
  if (g) p.group = g;
  if (needsPassphrase(source, shown.preview, selected) && passphrase) p.passphrase = passphrase;
  return p;
}

/** The preview that stays after the text field changes: a preview of pasted text is dropped. */
export function previewAfterEdit(shown: ShownPreview | null, text: string): ShownPreview | null {
  if (!shown || shown.content === null || shown.content === text) return shown;
  return null;
}

/** The statistics line of a preview. */
export function statsText(s: ImportPreview["stats"]): string {
  const base = `${s.total} encontrados · ${s.new} novos · ${s.duplicate} já existem`;
  return s.invalid > 0 ? `${base} · ${s.invalid} inválidos` : base;
}

/** The line under a row's alias: user@address:port and the row's other details when present. */
export function rowDetail(r: PreviewRow): string {
  let t = `${r.username ? `${r.username}@` : ""}${r.address}:${r.port}`;
  if (r.identity_file) t += ` · ${r.identity_file}`;
  if (r.proxy_jump) t += ` · jump: ${r.proxy_jump}`;
  if (r.group) t += ` · grupo: ${r.group}`;
  if (r.tags?.length) t += ` · tags: ${r.tags.join(", ")}`;
  if (r.has_password) t += " · 🔒 senha";
  return t;
}

/** The tail of the result banner after the counts: failures and the sync outcome. */
export function resultTail(r: CommitResult): string {
  const failed = r.failed > 0 ? ` · falharam ${r.failed}` : "";
  const synced = r.sync && typeof r.sync === "object" && r.sync.synced === true;
  return `${failed}${synced ? " · sincronizado" : " · sync pendente (offline)"}`;
}

/** The import button's text. */
export function importButtonText(n: number): string {
  return `Importar ${n} selecionado${n === 1 ? "" : "s"}`;
}
