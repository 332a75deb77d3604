// The decisions of the user administration view: the list a reply carries, the texts of a row, its
// buttons, the confirmations and which list answer may still be shown.

/** One cloud account as `admin.users_list` gives it (the server's shape; any member may be missing). */
export type AdminUser = {
  id: number;
  email: string;
  is_admin?: boolean;
  is_active?: boolean;
  must_change_password?: boolean;
  deleted_at?: string | null;
  date_joined?: string | null;
  last_login?: string | null;
  last_synced?: string | null;
};

/** The accounts of a list reply: its `users` when that is a list, else none. */
export function usersOf(reply: unknown): AdminUser[] {
  const users = reply && typeof reply === "object" ? (reply as { users?: unknown }).users : undefined;
  return Array.isArray(users) ? (users.filter((u) => u && typeof u === "object") as AdminUser[]) : [];
}

/** The text of a failed call: its `message` when it has one, else "Operação falhou". */
export function failureText(e: unknown): string {
  const m = e && typeof e === "object" ? (e as { message?: unknown }).message : undefined;
  return typeof m === "string" && m !== "" ? m : "Operação falhou";
}

const lower = (s: unknown) => String(s ?? "").toLowerCase();

/** Whether the row is the signed-in user's own (e-mails compared ignoring letter case). */
export function isSelf(u: AdminUser, currentEmail: string): boolean {
  return currentEmail !== "" && lower(u.email) === lower(currentEmail);
}

/** Whether the account sits in the trash. */
export function isTrashed(u: AdminUser): boolean {
  return u.deleted_at !== undefined && u.deleted_at !== null && u.deleted_at !== "";
}

export type BadgeKind = "self" | "admin" | "removed" | "pending";
export type Badge = { text: string; kind: BadgeKind };

/** The small badges after the e-mail, in their order. */
export function badges(u: AdminUser, currentEmail: string, trashedList: boolean): Badge[] {
  const out: Badge[] = [];
  if (isSelf(u, currentEmail)) out.push({ text: "você", kind: "self" });
  if (u.is_admin === true) out.push({ text: "admin", kind: "admin" });
  if (trashedList || isTrashed(u)) out.push({ text: "excluído", kind: "removed" });
  else if (u.is_active === false) out.push({ text: "inativo", kind: "removed" });
  if (u.must_change_password === true) out.push({ text: "pendente", kind: "pending" });
  return out;
}

/** The page's language: dates follow it, not the runtime's locale (often US English). */
export const PAGE_LOCALE = "pt-BR";

/** A server time in the user's time zone, written as the page's language writes it; "—" when missing or unreadable. */
export function timeText(v: unknown): string {
  if (typeof v !== "string" || v.trim() === "") return "—";
  const d = new Date(v);
  return Number.isNaN(d.getTime()) ? "—" : d.toLocaleString(PAGE_LOCALE);
}

/** The detail line under the e-mail. */
export function detailLine(u: AdminUser, trashedList: boolean): string {
  if (trashedList || isTrashed(u)) return `excluído em ${timeText(u.deleted_at)}`;
  return (
    `entrou ${timeText(u.date_joined)}` +
    ` · último login ${timeText(u.last_login)}` +
    ` · último sync ${timeText(u.last_synced)}`
  );
}

export type RowAction = "restore" | "reset" | "toggle" | "delete";
export type RowButton = { action: RowAction; text: string; disabled: boolean; title?: string };

/** The row's buttons: "Restaurar" in the trash, else reset, (de)activate and delete. */
export function rowButtons(u: AdminUser, currentEmail: string, trashedList: boolean, running: boolean): RowButton[] {
  if (trashedList || isTrashed(u)) return [{ action: "restore", text: "Restaurar", disabled: running }];
  const self = isSelf(u, currentEmail);
  const active = u.is_active !== false;
  return [
    { action: "reset", text: "Resetar senha", disabled: running },
    {
      action: "toggle",
      text: active ? "Desativar" : "Ativar",
      disabled: running || self,
      title: self ? "Você não pode desativar a si mesmo" : undefined,
    },
    {
      action: "delete",
      text: "Excluir",
      disabled: running || self,
      title: self ? "Você não pode excluir a si mesmo" : undefined,
    },
  ];
}

/** The question asked before a password reset. */
export function resetQuestion(email: string): string {
  return (
    `Resetar a senha de ${email}? Uma nova senha provisória será enviada por e-mail e as sessões atuais ` +
    "serão encerradas. Se o usuário não tiver os dados localmente em algum dispositivo, eles ficam " +
    "irrecuperáveis (zero-knowledge)."
  );
}

/** Whether the typed confirmation names the account: trimmed, ignoring letter case. */
export function deleteConfirmed(typed: string, email: string): boolean {
  return typed.trim().toLowerCase() === lower(email) && email !== "";
}

/** Whether "Criar conta" may run. */
export function canCreate(email: string, creating: boolean): boolean {
  return !creating && email.trim() !== "";
}

/** The text of an empty list. */
export function emptyText(trashedList: boolean): string {
  return trashedList ? "Lixeira vazia" : "Nenhum usuário";
}

/**
 * Numbers the list loads so that only the answer of the newest one is shown: a list answer that
 * arrives after the user switched lists (or after a newer load began) is dropped.
 */
export class LatestLoad {
  private last = 0;
  /** Starts a load and answers its ticket. */
  begin(): number {
    return ++this.last;
  }
  /** Whether the load with this ticket is still the newest one. */
  current(ticket: number): boolean {
    return ticket === this.last;
  }
}
