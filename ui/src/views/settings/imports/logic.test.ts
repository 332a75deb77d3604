import { describe, expect, it } from "vitest";
import { toggled } from "../../../sets";
import {
  SOURCES,
  commitParams,
  failureText,
  importButtonText,
  initialSelection,
  keyMark,
  needsPassphrase,
  previewAfterEdit,
  previewParams,
  requestErrorText,
  resultTail,
  rowDetail,
  statsText,
  statusMark,
  type CommitResult,
  type ImportPreview,
  type PreviewRow,
  type ShownPreview,
} from "./logic";

function row(over: Partial<PreviewRow> = {}): PreviewRow {
  return {
    alias: "web", address: "10.0.0.1", port: 22, username: null, identity_file: null, proxy_jump: null, group: null,
    tags: [], has_password: false, status: "new", ...over,
  };
}

function preview(rows: PreviewRow[]): ImportPreview {
  return { source: "putty", hosts: rows, warnings: [], stats: { total: rows.length, new: 0, duplicate: 0, invalid: 0 } };
}

describe("sources", () => {
  it("lists the four sources in order", () => {
    expect(SOURCES.map((s) => s.id)).toEqual(["openssh", "putty", "moba", "termius"]);
    expect(SOURCES[0].label).toBe("OpenSSH (~/.ssh/config)");
  });
});

describe("marks", () => {
  it.each([
    ["new", null],
    ["duplicate", "• já existe"],
    ["invalid", "• inválido (endereço)"],
  ])("status %s", (s, mark) => expect(statusMark(s)).toBe(mark));

  it.each([
    [undefined, null],
    [null, null],
    [{ present: false }, "⚠ chave não encontrada"],
    [{ present: true, supported: false, reason: "formato de chave não suportado" }, "⚠ chave: formato de chave não suportado"],
    [{ present: true, supported: false, reason: null }, "⚠ chave: não suportada"],
    [{ present: true, supported: true, encrypted: true }, "🔒 chave (protegida)"],
    [{ present: true, supported: true, encrypted: false }, "🔑 chave"],
  ])("key %j", (k, mark) => expect(keyMark(k)).toBe(mark));
});

describe("texts", () => {
  it.each([
    [{ message: "file_not_found" }, "Arquivo não encontrado."],
    [{ message: "file_too_large" }, "Arquivo grande demais."],
    [{ message: "parse_failed" }, "Não consegui interpretar o arquivo."],
    [{ message: "unsupported_source" }, "Fonte ainda não suportada."],
    [{ message: "not_authenticated" }, "Faça login para importar."],
    [{ message: "invalid_params" }, "Falha ao importar."],
    [new Error("socket closed"), "Falha ao importar."],
  ])("request error %j", (e, t) => expect(requestErrorText(e)).toBe(t));

  it.each([
    ["ppk_bad_passphrase", "passphrase da chave incorreta"],
    ["ppk_encrypted_no_passphrase", "chave protegida — informe a passphrase"],
    ["ppk_unsupported", "tipo/cifra de chave não suportado"],
    ["ppk_corrupt", "arquivo de chave inválido"],
    ["key_file_not_found", "arquivo de chave não encontrado"],
    ["no_username_for_key", "sessão sem usuário — chave não anexada"],
    ["no_username_for_password", "sessão sem usuário — senha não anexada"],
    ["invalid_address", "endereço inválido"],
    ["create_failed", "falha ao criar o host"],
    ["something_new", "something_new"],
  ])("failure %s", (r, t) => expect(failureText(r)).toBe(t));

  it.each([
    [{ total: 3, new: 2, duplicate: 1, invalid: 0 }, "3 encontrados · 2 novos · 1 já existem"],
    [{ total: 4, new: 2, duplicate: 1, invalid: 1 }, "4 encontrados · 2 novos · 1 já existem · 1 inválidos"],
  ])("stats %j", (s, t) => expect(statsText(s)).toBe(t));

  it.each([
    [row(), "10.0.0.1:22"],
    [row({ username: "ana", port: 2222 }), "ana@10.0.0.1:2222"],
    [
      row({ username: "ana", identity_file: "C:\\k.ppk", proxy_jump: "bastion", group: "Prod", tags: ["a", "b"], has_password: true }),
      "ana@10.0.0.1:22 · C:\\k.ppk · jump: bastion · grupo: Prod · tags: a, b · 🔒 senha",
    ],
  ])("row detail %#", (r, t) => expect(rowDetail(r)).toBe(t));

  it.each([
    [{ created: 2, skipped: 1, failed: 0, failures: [], sync: { synced: true } }, " · sincronizado"],
    [{ created: 2, skipped: 0, failed: 1, failures: [], sync: { synced: false, error: -32030 } }, " · falharam 1 · sync pendente (offline)"],
    [{ created: 0, skipped: 0, failed: 0, failures: [], sync: { synced: false, pending: true } }, " · sync pendente (offline)"],
  ])("result tail %#", (r, t) => expect(resultTail(r as CommitResult)).toBe(t));

  it.each([
    [0, "Importar 0 selecionados"],
    [1, "Importar 1 selecionado"],
    [2, "Importar 2 selecionados"],
  ])("button %i", (n, t) => expect(importButtonText(n)).toBe(t));
});

describe("selection", () => {
  it("selects the new rows; a duplicate can be ticked by hand", () => {
    const p = preview([row(), row({ status: "duplicate" }), row()]);
    const s = initialSelection(p);
    expect([...s]).toEqual([0, 2]);
    expect([...toggled(s, 1)].sort()).toEqual([0, 1, 2]);
    expect([...toggled(s, 0)]).toEqual([2]);
    expect([...s]).toEqual([0, 2]);
  });

  it.each([
    ["putty", [0], false],
    ["putty", [1], true],
    ["moba", [0, 1], true],
    ["openssh", [1], false],
    ["termius", [1], false],
  ] as const)("passphrase for %s rows %j: %s", (source, sel, want) => {
    const p = preview([row({ key: { present: true, supported: true, encrypted: false } }), row({ key: { present: true, supported: true, encrypted: true } })]);
    expect(needsPassphrase(source, p, new Set(sel))).toBe(want);
  });
});

describe("calls", () => {
  it.each([
    [null, { source: "openssh" }],
    ["Host a", { source: "openssh", content: "Host a" }],
  ])("preview of %j", (pasted, want) => expect(previewParams("openssh", pasted)).toEqual(want));

  const locked = preview([row(), row({ key: { present: true, supported: true, encrypted: true } })]);
  it.each<[string, ShownPreview, number[], string, string, Record<string, unknown>]>([
    ["after the default file no content is sent", { preview: locked, content: null }, [1, 0], "  Importados ", "pw",
      { source: "putty", selected: [0, 1], group: "Importados", passphrase: "pw" }],
    ["pasted preview sends the previewed text", { preview: locked, content: "previewed" }, [0], "   ", "pw",
      { source: "putty", content: "previewed", selected: [0] }],
    ["a protected key with no passphrase typed sends none", { preview: locked, content: "t" }, [1], "", "",
      { source: "putty", content: "t", selected: [1] }],
  ])("commit: %s", (_n, shown, sel, group, pass, want) =>
    expect(commitParams("putty", shown, new Set(sel), group, pass)).toEqual(want));

  it.each<[string, ShownPreview | null, string, boolean]>([
    ["an edit drops a preview of pasted text", { preview: locked, content: "Host a" }, "Host a\nHost b", false],
    ["the same text keeps it", { preview: locked, content: "Host a" }, "Host a", true],
    ["a preview of the default file stays", { preview: locked, content: null }, "anything", true],
    ["no preview, nothing to drop", null, "x", true],
  ])("%s", (_n, shown, text, kept) => expect(previewAfterEdit(shown, text) === shown).toBe(kept));
});
