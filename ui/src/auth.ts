// Sign-in state of the page and the pure rules that turn replies and errors into it.

export type AuthState = {
  loggedIn: boolean;
  username: string;
  needs2fa: boolean;
  mustChangePassword: boolean;
  isAdmin: boolean;
  provisionalExpired: boolean;
  offline: boolean;
  offlineAvailable: boolean;
  credentialsChanged: boolean;
  loading: boolean;
  error: string | null;
};

export type SavedCreds = {
  supported: boolean;
  saved: boolean;
  email?: string;
  password?: string;
  auto?: boolean;
};

export const INITIAL_AUTH: AuthState = Object.freeze({
  loggedIn: false,
  username: "",
  needs2fa: false,
  mustChangePassword: false,
  isAdmin: false,
  provisionalExpired: false,
  offline: false,
  offlineAvailable: false,
  credentialsChanged: false,
  loading: false,
  error: null,
});

export const UNSUPPORTED_CREDS: SavedCreds = { supported: false, saved: false };

function field(obj: unknown, name: string): unknown {
  return typeof obj === "object" && obj !== null ? (obj as Record<string, unknown>)[name] : undefined;
}

/** The `message` of a failure when it is a non-empty text, else the fallback. */
export function errorMessage(err: unknown, fallback: string): string {
  const m = field(err, "message");
  return typeof m === "string" && m !== "" ? m : fallback;
}

export function errorCode(err: unknown): number | undefined {
  const c = field(err, "code");
  return typeof c === "number" ? c : undefined;
}

/** State after a successful `auth.login`. */
export function loginSucceeded(reply: unknown): AuthState {
  return {
    ...INITIAL_AUTH,
    loggedIn: field(reply, "logged_in") === true,
    username: String(field(reply, "username") ?? ""),
    mustChangePassword: field(reply, "must_change_password") === true,
    isAdmin: field(reply, "is_admin") === true,
  };
}

/** State after a failed `auth.login`. */
export function loginFailed(prev: AuthState, err: unknown): AuthState {
  const code = errorCode(err);
  const data = field(err, "data");
  const needs2fa = field(data, "needs_2fa") === true || code === -32010;
  const provisionalExpired = field(data, "provisional_expired") === true || code === -32013;
  const offlineAvailable = code === -32014 && field(data, "offline_available") === true;
  return {
    ...prev,
    needs2fa,
    provisionalExpired,
    offlineAvailable,
    error: needs2fa || provisionalExpired ? null : errorMessage(err, "Erro ao fazer login"),
    loading: false,
  };
}

/** State after a successful `auth.login_offline`. */
export function offlineSucceeded(reply: unknown): AuthState {
  return {
    ...INITIAL_AUTH,
    loggedIn: field(reply, "logged_in") === true,
    username: String(field(reply, "username") ?? ""),
    offline: true,
  };
}

export function offlineFailed(prev: AuthState, err: unknown): AuthState {
  return { ...prev, error: errorMessage(err, "Erro ao entrar offline"), loading: false };
}

/** State after `auth.reconnect` answered. */
export function reconnected(prev: AuthState, reply: unknown): AuthState {
  if (field(reply, "credentials_changed") === true) return { ...prev, credentialsChanged: true };
  if (field(reply, "online") === true) return { ...prev, offline: false };
  return prev;
}

/** Whether the saved credentials ask for an automatic sign-in. */
export function wantsAutoLogin(c: SavedCreds | null): c is SavedCreds & { email: string; password: string } {
  return !!c && c.saved === true && c.auto === true && !!c.email && !!c.password;
}

/** Texts of the connection test's `reason`. */
export const TEST_REASON_TEXTS: Record<string, string> = {
  tls_error: "TLS/certificado inválido (o servidor responde, mas o certificado não confere)",
  no_network: "sem rede — DNS/conexão recusada ou timeout",
  config_error: "URL da API inválida (esquema/host/porta) — não é falta de rede",
};

export type TestResult = { ok?: boolean; status?: number; base_url?: string; reason?: string; detail?: string };

/** The line the sign-in card shows for a connection test. */
export function testResultText(r: TestResult): string {
  if (r.ok) return `✓ Servidor alcançável (HTTP ${r.status}) — ${r.base_url}`;
  const why = (r.reason && TEST_REASON_TEXTS[r.reason]) || r.reason || "falha";
  const detail = r.detail ? ` [${r.detail}]` : "";
  return `✗ ${why}${detail} — ${r.base_url}`;
}

export const MIN_PASSWORD_LEN = 10;

/** Local checks of the password-change card. */
export function passwordChecks(pw: string, repeat: string): { tooShort: boolean; mismatch: boolean; canSubmit: boolean } {
  const len = [...pw].length;
  return {
    tooShort: pw !== "" && len < MIN_PASSWORD_LEN,
    mismatch: repeat !== "" && repeat !== pw,
    canSubmit: len >= MIN_PASSWORD_LEN && pw === repeat,
  };
}
