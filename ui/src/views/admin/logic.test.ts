import { describe, expect, it } from "vitest";
import {
  LatestLoad,
  badges,
  canCreate,
  deleteConfirmed,
  detailLine,
  emptyText,
  failureText,
  resetQuestion,
  rowButtons,
  timeText,
  usersOf,
  type AdminUser,
} from "./logic";

const ME = "Chefe@Quorvane.test";
const JOINED = "2026-03-01T12:30:00+00:00";
const LOGIN = "2026-04-02T08:05:00Z";
const SYNCED = "2026-04-03T09:10:00Z";
const GONE = "2026-05-04T10:15:00Z";
const local = (iso: string) => new Date(iso).toLocaleString("pt-BR");

function user(over: Partial<AdminUser> = {}): AdminUser {
  return {
    id: 3, email: "ana@x.io", is_admin: false, is_active: true, must_change_password: false, deleted_at: null,
    date_joined: JOINED, last_login: LOGIN, last_synced: SYNCED, ...over,
  };
}

describe("list reply", () => {
  it.each([
    ["a list", { users: [user(), user({ id: 4 })] }, [3, 4]],
    ["users absent", {}, []],
    ["users null", { users: null }, []],
    ["users not a list", { users: { results: [user()] } }, []],
    ["no reply", null, []],
    ["non-objects dropped", { users: [user(), 7, null, "x"] }, [3]],
  ] as const)("%s", (_name, reply, ids) => {
    expect(usersOf(reply).map((u) => u.id)).toEqual(ids);
  });
});

describe("failure text", () => {
  it.each([
    [{ code: -32090, message: "Acesso negado ou operação inválida" }, "Acesso negado ou operação inválida"],
    [{ code: -32091, message: "E-mail inválido" }, "E-mail inválido"],
    [{ code: -32603 }, "Operação falhou"],
    [{ message: "" }, "Operação falhou"],
    [{ message: 42 }, "Operação falhou"],
    [new Error("Connection closed"), "Connection closed"],
    [undefined, "Operação falhou"],
  ] as const)("%j -> %s", (err, text) => {
    expect(failureText(err)).toBe(text);
  });
});

describe("badges", () => {
  const texts = (u: AdminUser, trashedList = false) => badges(u, ME, trashedList).map((b) => `${b.kind}:${b.text}`);
  it.each([
    ["plain account", user(), false, []],
    ["own row, e-mail case ignored", user({ email: "chefe@quorvane.TEST", is_admin: true }), false, ["self:você", "admin:admin"]],
    ["inactive", user({ is_active: false }), false, ["removed:inativo"]],
    ["pending password", user({ must_change_password: true }), false, ["pending:pendente"]],
    ["trashed wins over inactive", user({ is_active: false, deleted_at: GONE }), false, ["removed:excluído"]],
    ["in the trash list without a time", user({ is_active: false }), true, ["removed:excluído"]],
    ["all of them in order", user({ email: ME, is_admin: true, is_active: false, must_change_password: true }), false,
      ["self:você", "admin:admin", "removed:inativo", "pending:pendente"]],
  ] as const)("%s", (_name, u, trashedList, want) => {
    expect(texts(u, trashedList)).toEqual(want);
  });
});

describe("times and the detail line", () => {
  it.each([
    [null, "—"],
    [undefined, "—"],
    ["", "—"],
    ["not a time", "—"],
    [12345, "—"],
    [LOGIN, local(LOGIN)],
  ] as const)("timeText(%j)", (v, want) => {
    expect(timeText(v)).toBe(want);
  });

  it("writes day, month and year in the page's language whatever the runtime's locale", () => {
    // Noon UTC: the same calendar day in every time zone from UTC-11 to UTC+11.
    expect(timeText("2026-03-05T12:00:00Z")).toMatch(/^05\/03\/2026, \d{2}:\d{2}:\d{2}$/);
  });

  it.each([
    ["active account", user(), false, `entrou ${local(JOINED)} · último login ${local(LOGIN)} · último sync ${local(SYNCED)}`],
    ["never signed in nor synced", user({ last_login: null, last_synced: undefined }), false, `entrou ${local(JOINED)} · último login — · último sync —`],
    ["trashed account", user({ deleted_at: GONE }), false, `excluído em ${local(GONE)}`],
    ["trash list, time unreadable", user({ deleted_at: "ontem" }), true, "excluído em —"],
  ] as const)("%s", (_name, u, trashedList, want) => {
    expect(detailLine(u, trashedList)).toBe(want);
  });
});

describe("row buttons", () => {
  const show = (u: AdminUser, trashedList: boolean, running: boolean) =>
    rowButtons(u, ME, trashedList, running).map((b) => `${b.text}${b.disabled ? " [off]" : ""}${b.title ? ` (${b.title})` : ""}`);
  it.each([
    ["active account", user(), false, false, ["Resetar senha", "Desativar", "Excluir"]],
    ["inactive account", user({ is_active: false }), false, false, ["Resetar senha", "Ativar", "Excluir"]],
    ["own row: reset only", user({ email: "CHEFE@quorvane.test" }), false, false,
      ["Resetar senha", "Desativar [off] (Você não pode desativar a si mesmo)", "Excluir [off] (Você não pode excluir a si mesmo)"]],
    ["row whose action runs", user(), false, true, ["Resetar senha [off]", "Desativar [off]", "Excluir [off]"]],
    ["trashed account", user({ deleted_at: GONE }), false, false, ["Restaurar"]],
    ["trash list", user(), true, true, ["Restaurar [off]"]],
  ] as const)("%s", (_name, u, trashedList, running, want) => {
    expect(show(u, trashedList, running)).toEqual(want);
  });
});

describe("confirmations and the form", () => {
  it("asks before a reset, naming the account", () => {
    expect(resetQuestion("ana@x.io")).toBe(
      "Resetar a senha de ana@x.io? Uma nova senha provisória será enviada por e-mail e as sessões atuais serão " +
        "encerradas. Se o usuário não tiver os dados localmente em algum dispositivo, eles ficam irrecuperáveis " +
        "(zero-knowledge).",
    );
  });

  it.each([
    ["", "ana@x.io", false],
    ["ana@x.io", "ana@x.io", true],
    ["  ANA@X.IO ", "ana@x.io", true],
    ["ana@x.i", "ana@x.io", false],
    ["ana@x.io.", "ana@x.io", false],
    ["", "", false],
  ] as const)("typed %j for %j -> %s", (typed, email, ok) => {
    expect(deleteConfirmed(typed, email)).toBe(ok);
  });

  it.each([
    ["", false, false],
    ["   ", false, false],
    ["novo@x.io", false, true],
    ["novo@x.io", true, false],
  ] as const)("create %j while creating=%s -> %s", (email, creating, ok) => {
    expect(canCreate(email, creating)).toBe(ok);
  });

  it.each([
    [false, "Nenhum usuário"],
    [true, "Lixeira vazia"],
  ] as const)("empty list, trash=%s", (trashedList, text) => {
    expect(emptyText(trashedList)).toBe(text);
  });
});

describe("only the newest list load is shown", () => {
  it.each([
    ["one load", [1], [1], [true]],
    ["an answer overtaken by a newer load", [1, 2], [1, 2], [false, true]],
    ["answers coming back in reverse", [1, 2, 3], [3, 2, 1], [true, false, false]],
  ] as const)("%s", (_name, started, answered, shown) => {
    const latest = new LatestLoad();
    const tickets = started.map(() => latest.begin());
    expect(answered.map((n) => latest.current(tickets[n - 1]))).toEqual(shown);
  });
});
