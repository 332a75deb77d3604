import { describe, expect, it } from "vitest";
import {
  INITIAL_AUTH,
  loginFailed,
  loginSucceeded,
  offlineFailed,
  offlineSucceeded,
  passwordChecks,
  reconnected,
  testResultText,
  wantsAutoLogin,
} from "./auth";
import { DISCONNECTED } from "./rpc";

const loading = { ...INITIAL_AUTH, loading: true };

describe("sign-in failure", () => {
  it.each([
    ["-32010 shows the code field and no text", { code: -32010, message: "Código 2FA necessário", data: { needs_2fa: true } },
      { needs2fa: true, provisionalExpired: false, offlineAvailable: false, error: null }],
    ["needs_2fa in data alone", { code: -1, message: "x", data: { needs_2fa: true } },
      { needs2fa: true, error: null }],
    ["-32013 offers the resend and no text", { code: -32013, message: "Senha provisória expirada", data: { provisional_expired: true } },
      { provisionalExpired: true, needs2fa: false, error: null }],
    ["-32014 with a proof offers offline sign-in", { code: -32014, message: "Sem conexão com o servidor", data: { offline_available: true } },
      { offlineAvailable: true, error: "Sem conexão com o servidor" }],
    ["-32014 without a proof", { code: -32014, message: "Sem conexão com o servidor", data: { offline_available: false } },
      { offlineAvailable: false, error: "Sem conexão com o servidor" }],
    ["offline_available under another code", { code: -32012, message: "E-mail ou senha incorretos", data: { offline_available: true } },
      { offlineAvailable: false, error: "E-mail ou senha incorretos" }],
    ["wrong password", { code: -32012, message: "E-mail ou senha incorretos" }, { error: "E-mail ou senha incorretos" }],
    ["an unlisted code keeps its message", { code: -32099, message: "algo_novo" }, { error: "algo_novo" }],
    ["a lost channel", new Error(DISCONNECTED), { error: DISCONNECTED }],
    ["a null error", null, { error: "Erro ao fazer login" }],
    ["an empty message", { code: -32603, message: "" }, { error: "Erro ao fazer login" }],
  ])("%s", (_name, err, expected) => {
    const s = loginFailed(loading, err);
    expect(s).toMatchObject({ ...expected, loading: false, loggedIn: false });
  });

  it("offline sign-in failure keeps the message or falls back", () => {
    expect(offlineFailed(loading, { code: -32015, message: "Primeiro acesso exige conexão" }).error).toBe("Primeiro acesso exige conexão");
    expect(offlineFailed(loading, "boom").error).toBe("Erro ao entrar offline");
  });
});

describe("sign-in success", () => {
  it.each([
    [{ logged_in: true, username: "a@b.c", must_change_password: false, is_admin: true },
      { loggedIn: true, username: "a@b.c", mustChangePassword: false, isAdmin: true }],
    [{ logged_in: true, username: "a@b.c", must_change_password: true, is_admin: "yes" },
      { loggedIn: true, mustChangePassword: true, isAdmin: false }],
  ])("%o", (reply, expected) => {
    expect(loginSucceeded(reply)).toEqual({ ...INITIAL_AUTH, ...expected, username: reply.username });
  });

  it("offline sign-in marks the session offline", () => {
    expect(offlineSucceeded({ logged_in: true, username: "u@x", offline: true })).toEqual({
      ...INITIAL_AUTH, loggedIn: true, username: "u@x", offline: true,
    });
  });
});

describe("reconnect", () => {
  const offline = { ...INITIAL_AUTH, loggedIn: true, offline: true };
  it.each([
    [{ online: true, credentials_changed: true }, { offline: true, credentialsChanged: true }],
    [{ online: true, synced: true }, { offline: false, credentialsChanged: false }],
    [{ online: false }, { offline: true, credentialsChanged: false }],
  ])("%o", (reply, expected) => {
    expect(reconnected(offline, reply)).toMatchObject(expected);
  });
});

describe("automatic sign-in", () => {
  it.each([
    [{ supported: true, saved: true, email: "a@b", password: "p", auto: true }, true],
    [{ supported: true, saved: true, email: "a@b", password: "p", auto: false }, false],
    [{ supported: true, saved: true, email: "a@b", password: "", auto: true }, false],
    [{ supported: true, saved: true, email: "", password: "p", auto: true }, false],
    [{ supported: true, saved: false }, false],
    [null, false],
  ])("%o → %s", (creds, expected) => {
    expect(wantsAutoLogin(creds)).toBe(expected);
  });
});

describe("connection test text", () => {
  it.each([
    [{ ok: true, status: 200, base_url: "https://api/" }, "✓ Servidor alcançável (HTTP 200) — https://api/"],
    [{ ok: false, reason: "tls_error", base_url: "https://api/" },
      "✗ TLS/certificado inválido (o servidor responde, mas o certificado não confere) — https://api/"],
    [{ ok: false, reason: "no_network", detail: "ConnectError", base_url: "https://api/" },
      "✗ sem rede — DNS/conexão recusada ou timeout [ConnectError] — https://api/"],
    [{ ok: false, reason: "config_error", base_url: "x" }, "✗ URL da API inválida (esquema/host/porta) — não é falta de rede — x"],
    [{ ok: false, reason: "http_502", base_url: "https://api/" }, "✗ http_502 — https://api/"],
    [{ ok: false, base_url: "https://api/" }, "✗ falha — https://api/"],
  ])("%o", (r, text) => {
    expect(testResultText(r)).toBe(text);
  });
});

describe("password change checks", () => {
  it.each([
    ["", "", { tooShort: false, mismatch: false, canSubmit: false }],
    ["123456789", "123456789", { tooShort: true, mismatch: false, canSubmit: false }],
    ["1234567890", "1234567890", { tooShort: false, mismatch: false, canSubmit: true }],
    ["1234567890", "123456789", { tooShort: false, mismatch: true, canSubmit: false }],
    ["1234567890", "", { tooShort: false, mismatch: false, canSubmit: false }],
    ["ããããããããã", "ããããããããã", { tooShort: true, mismatch: false, canSubmit: false }],
    ["😀😀😀😀😀😀😀😀😀😀", "😀😀😀😀😀😀😀😀😀😀", { tooShort: false, mismatch: false, canSubmit: true }],
  ])("%j / %j", (pw, rep, expected) => {
    expect(passwordChecks(pw, rep)).toEqual(expected);
  });
});
