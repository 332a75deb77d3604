// The settings view's rules: reading numeric fields, the terminal type select, the password switches
// and the view's fixed lists.
import type { Prefs, PrefsPatch } from "../../prefs";

export type SettingsTab = "terminal" | "conexao" | "conta" | "importar" | "agente" | "app";

export const SETTINGS_TABS: { id: SettingsTab; label: string }[] = [
  { id: "terminal", label: "Terminal" },
  { id: "conexao", label: "Conexão" },
  { id: "conta", label: "Conta & Sync" },
  { id: "importar", label: "Importar" },
  { id: "agente", label: "Agente" },
  { id: "app", label: "App" },
];

/**
 * The whole number a field's text begins with: leading spaces skipped, an optional sign, then the
 * decimal digits up to the first other character ("12.7" reads 12); none when no digit comes first.
 */
export function readWholeNumber(text: string): number | null {
  const m = /^\s*([+-]?)(\d+)/.exec(text);
  if (!m) return null;
  const n = Number(m[2]);
  return m[1] === "-" && n !== 0 ? -n : n;
}

export const KNOWN_TERMS = ["xterm-256color", "xterm", "screen-256color", "tmux-256color", "vt100", "linux"];
/** The select's entry that opens the free field. */
export const OTHER_TERM = "__other__";

export const isKnownTerm = (term: string): boolean => KNOWN_TERMS.includes(term);

/** What the $TERM select shows for the stored type. */
export function termSelectValue(stored: string): string {
  return isKnownTerm(stored) ? stored : OTHER_TERM;
}

/** Whether the free field shows: chosen by hand, or the stored type is not a known one. */
export function customTermShown(stored: string, otherChosen: boolean): boolean {
  return otherChosen || !isKnownTerm(stored);
}

/** The free field's text when it opens: empty for a known stored type, else the stored one. */
export function customTermStart(stored: string): string {
  return isKnownTerm(stored) ? "" : stored;
}

/** The patch that leaving the free field sends: the trimmed text, or nothing for a blank one. */
export function customTermPatch(text: string): PrefsPatch | null {
  const t = text.trim();
  return t ? { connection: { term: t } } : null;
}

/** "Nunca salvar senhas": on also turns "Sempre salvar senhas" off. */
export function neverSavePatch(on: boolean): PrefsPatch {
  return on
    ? { behavior: { never_save_passwords: true, always_save_passwords: false } }
    : { behavior: { never_save_passwords: false } };
}

export const ALWAYS_SAVE_BLOCKED_TIP = "Indisponível enquanto 'Nunca salvar senhas' estiver ativo";
export const ALWAYS_SAVE_TIP = "Pré-marca 'Lembrar senha' no diálogo de conexão — a senha vai pro cofre sem marcar a cada conexão";

/** The "Sempre salvar senhas" switch: shown on, enabled, and its tooltip. */
export function alwaysSaveSwitch(b: Pick<Prefs["behavior"], "never_save_passwords" | "always_save_passwords">): {
  on: boolean;
  disabled: boolean;
  tip: string;
} {
  const never = !!b.never_save_passwords;
  return { on: !!b.always_save_passwords && !never, disabled: never, tip: never ? ALWAYS_SAVE_BLOCKED_TIP : ALWAYS_SAVE_TIP };
}

/** The remembered sign-in as the view reads it. */
export type CredsState = { supported: boolean; saved: boolean; auto: boolean };

export const NO_CREDS: CredsState = { supported: false, saved: false, auto: false };

/** The credentials reply read as the view's state; anything else counts as not supported. */
export function credsState(v: unknown): CredsState {
  if (!v || typeof v !== "object") return NO_CREDS;
  const r = v as Record<string, unknown>;
  return { supported: r.supported === true, saved: r.saved === true, auto: r.auto === true };
}

/** How long a notice of the WireGuard card stays. */
export const NOTICE_MS = 3500;
