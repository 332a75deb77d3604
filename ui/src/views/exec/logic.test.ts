import { describe, expect, it } from "vitest";
import {
  canRun,
  cardStyle,
  commandDanger,
  confirmReady,
  durationText,
  errorText,
  hasOutput,
  hostName,
  isTelnet,
  parallelismValue,
  pollOutcome,
  runnerHosts,
  selectedIds,
  statusText,
  type ExecRow,
} from "./logic";

const row = (p: Partial<ExecRow>): ExecRow => ({
  host_id: 1,
  label: "web",
  status: "pending",
  exit_code: null,
  stdout: "",
  stderr: "",
  error: null,
  duration_ms: null,
  ...p,
});

describe("host list", () => {
  const hosts = [
    { id: 3, label: "c", address: "10.0.0.3" },
    { id: 1, label: "", address: "10.0.0.1", protocol: "telnet" },
    { id: -1, label: "Terminal local", address: "", local: true },
    { id: 2, label: null, address: "b.example" },
  ];
  it("leaves out local pseudo-hosts and keeps the list order", () => {
    expect(runnerHosts(hosts).map((h) => h.id)).toEqual([3, 1, 2]);
    expect(runnerHosts({ items: [] })).toEqual([]);
  });
  it.each([
    [hosts[0], "c", false],
    [hosts[1], "10.0.0.1", true],
    [hosts[3], "b.example", false],
  ])("%j is named %s (telnet %s)", (h, name, telnet) => {
    expect(hostName(h)).toBe(name);
    expect(isTelnet(h)).toBe(telnet);
  });
  it("sends the selected ids in list order, not in the order they were ticked", () => {
    expect(selectedIds(runnerHosts(hosts), new Set([2, 3, 99]))).toEqual([3, 2]);
  });
});

describe("readiness and confirmation", () => {
  it.each([
    ["40", 16],
    ["0", 1],
    ["-5", 1],
    ["abc", 1],
    ["", 1],
    ["7", 7],
    ["3.9", 3],
  ])("parallelism %j → %d", (t, n) => expect(parallelismValue(t)).toBe(n));

  it.each([
    ["uptime", 1, false, true],
    ["   ", 2, false, false],
    ["uptime", 0, false, false],
    ["uptime", 2, true, false],
  ])("command %j with %d hosts, running %s: %s", (c, n, running, ok) => expect(canRun(c, n, running)).toBe(ok));

  it.each([
    ["uptime && df -h /", false],
    ["rm -rf /var/tmp/x", true],
  ])("danger of %j is %s", (c, danger) => {
    const d = commandDanger(c);
    expect(d.danger).toBe(danger);
    expect(d.labels.length > 0).toBe(danger);
  });

  it.each([
    [false, "", true],
    [true, "", false],
    [true, "confirma", false],
    [true, " confirmar ", true],
    [true, "CONFIRMAR", true],
    [true, "Confirmar", true],
  ])("danger %s word %j → %s", (danger, word, ok) => expect(confirmReady(danger, word)).toBe(ok));
});

describe("result cards", () => {
  it.each([
    [row({ status: "done", exit_code: 0, duration_ms: 812, stdout: "ok\n" }), "ok", "exit 0", " · 812ms", true],
    [row({ status: "done", exit_code: 2, duration_ms: 5, stderr: "bad" }), "nonzero", "exit 2", " · 5ms", true],
    [row({ status: "error", error: "unreachable", duration_ms: 0 }), "error", "⚠ inacessível", " · 0ms", false],
    [row({ status: "error", error: "host_not_found" }), "error", "⚠ host não encontrado", "", false],
    [row({ status: "error", error: "weird_code" }), "error", "⚠ weird_code", "", false],
    [row({ status: "running" }), "running", "rodando…", "", false],
    [row({ status: "pending" }), "idle", "na fila", "", false],
    [row({ status: "canceled", duration_ms: 40 }), "idle", "cancelado", " · 40ms", false],
  ])("%j", (r, style, status, duration, output) => {
    expect(cardStyle(r)).toBe(style);
    expect(statusText(r)).toBe(status);
    expect(durationText(r)).toBe(duration);
    expect(hasOutput(r)).toBe(output);
  });

  it.each([
    ["host_not_found", "host não encontrado"],
    ["telnet_unsupported", "Telnet não suporta exec — use sessão interativa"],
    ["wg_unsupported", "host WireGuard — use sessão interativa"],
    ["jump_unsupported", "host com jump — use sessão interativa"],
    ["needs_credentials", "sem chave/senha salva"],
    ["host_key_unknown", "host key desconhecida (conecte interativamente 1x)"],
    ["host_key_mismatch", "host key NÃO confere (possível MITM)"],
    ["auth_failed", "autenticação falhou"],
    ["unreachable", "inacessível"],
    ["exec_timeout", "tempo esgotado"],
    ["exec_failed", "falhou"],
    ["toString", "toString"],
  ])("error %s", (code, text) => expect(errorText(code)).toBe(text));
});

describe("following a job", () => {
  const rows = [row({ status: "done", exit_code: 0 })];
  it.each([
    ["a reply for the followed job", "J1", "J1", { ok: true as const, value: { job_id: "J1", done: true, rows } }, { kind: "rows", rows, done: true }],
    ["a reply still running", "J1", "J1", { ok: true as const, value: { done: false, rows } }, { kind: "rows", rows, done: false }],
    ["a reply for an earlier job", "J2", "J1", { ok: true as const, value: { done: true, rows } }, { kind: "stale" }],
    ["a reply after the view dropped its job", null, "J1", { ok: true as const, value: { done: false, rows } }, { kind: "stale" }],
    ["a job the backend no longer knows", "J1", "J1", { ok: false as const, message: "job_not_found" }, { kind: "gone" }],
    ["a lost job of an earlier run", "J2", "J1", { ok: false as const, message: "job_not_found" }, { kind: "stale" }],
    ["any other failure", "J1", "J1", { ok: false as const, message: "sidecar desconectado" }, { kind: "retry" }],
  ])("%s", (_what, followed, asked, reply, out) => expect(pollOutcome(followed, asked, reply)).toEqual(out));
});
