import { describe, expect, it } from "vitest";
import { inUseText, pendingNote } from "../common";
import type { IdentityRecord } from "../../model/records";
import {
  dedupDone,
  dedupQuestion,
  identityErrorText,
  identityLine,
  identityName,
  identityPayload,
  keyErrorText,
  keyRequest,
  type IdentityForm,
  type KeyForm,
} from "./logic";

const ident = (over: Partial<IdentityRecord>): IdentityRecord => ({
  id: 1, label: "", username: "ana", is_visible: true, has_password: false, ssh_key_id: null, ssh_key_label: null, ...over,
});

describe("identity texts", () => {
  it.each([
    [ident({ label: "Prod" }), "Prod"],
    [ident({}), "ana"],
    [ident({ username: "" }), "(sem nome)"],
  ])("name %#", (i, n) => expect(identityName(i)).toBe(n));
  it.each([
    [ident({ ssh_key_id: 3, ssh_key_label: "ana-ed25519", has_password: true }), "ana · 🔑 ana-ed25519"],
    [ident({ has_password: true }), "ana · 🔒 senha salva"],
    [ident({}), "ana · senha"],
  ])("line %#", (i, l) => expect(identityLine(i)).toBe(l));
});

describe("outcomes", () => {
  it.each([
    [pendingNote({ synced: false, pending: true }, "Salvo"), "Salvo localmente; sincronização pendente."],
    [pendingNote({ synced: false }, "Excluído"), "Excluído localmente; sincronização pendente."],
    [pendingNote({ synced: true }, "Salvo"), null],
    [pendingNote(undefined, "Salvo"), null],
    [inUseText({ message: "in_use", data: { hosts: ["web", "db"] } }), "Em uso por hosts: web, db"],
    [inUseText({ message: "in_use", data: { hosts: [], identities: ["ana"] } }), "Em uso por identidades: ana"],
    [inUseText({ message: "in_use" }), "Em uso."],
    [dedupQuestion({ merged: 0, orphans: 0, repointed: 0 }), null],
    [dedupQuestion({ merged: 2, repointed: 0, orphans: 0 }), "Vou mesclar 2 duplicada(s). Continuar?"],
    [dedupQuestion({ merged: 2, repointed: 3, orphans: 1 }),
      "Vou mesclar 2 duplicada(s), reapontando 3 host(s)/grupo(s) e remover 1 identidade(s) em branco. Continuar?"],
    [dedupQuestion({ merged: 0, repointed: 0, orphans: 4 }), "Vou remover 4 identidade(s) em branco. Continuar?"],
    [dedupDone({ merged: 2, orphans: 1, sync: { synced: false } }), "Pronto: 2 mesclada(s), 1 removida(s). Sincronização pendente."],
    [dedupDone({ merged: 0, orphans: 1 }), "Pronto: 0 mesclada(s), 1 removida(s)."],
  ])("%#", (got, want) => expect(got).toBe(want));
});

describe("identity payload", () => {
  const f: IdentityForm = { username: " ana ", label: " ", key: "", visible: true, password: "", removePassword: false };
  it.each([
    ["new, label from the user, no key, no password", f, false, { username: "ana", label: "ana", is_visible: true }],
    ["saved without key clears it", f, true, { username: "ana", label: "ana", is_visible: true, ssh_key_id: null }],
    ["chosen key", { ...f, key: "5", label: "L" }, false, { username: "ana", label: "L", is_visible: true, ssh_key_id: 5 }],
    ["new rsa key", { ...f, key: "gen:rsa" }, false, { username: "ana", label: "ana", is_visible: true, new_key: { type: "rsa", label: "ana-rsa" } }],
    ["new key without user", { ...f, username: "", key: "gen:ed25519" }, false,
      { username: "", label: "", is_visible: true, new_key: { type: "ed25519", label: "id-ed25519" } }],
    ["password typed", { ...f, password: "s3" }, false, { username: "ana", label: "ana", is_visible: true, password: "s3" }],
    ["password removal", { ...f, password: "x", removePassword: true }, true,
      { username: "ana", label: "ana", is_visible: true, ssh_key_id: null, password: "" }],
    ["hidden", { ...f, visible: false }, false, { username: "ana", label: "ana", is_visible: false }],
  ] as const)("%s", (_n, form, saved, want) => expect(identityPayload(form, saved)).toEqual(want));
});

describe("key dialog", () => {
  const k: KeyForm = { mode: "generate", label: " k ", type: "ed25519", bits: "3072", privateKey: "", publicKey: "", passphrase: "" };
  it.each([
    ["ed25519", k, { method: "keys.generate", params: { type: "ed25519", label: "k" } }],
    ["rsa 4096", { ...k, type: "rsa", bits: "4096" }, { method: "keys.generate", params: { type: "rsa", label: "k", bits: 4096 } }],
    ["rsa unreadable bits", { ...k, type: "rsa", bits: "x" }, { method: "keys.generate", params: { type: "rsa", label: "k", bits: 3072 } }],
    ["import bare", { ...k, mode: "import", privateKey: "PEM\n" },
      { method: "keys.import", params: { label: "k", private_key: "PEM\n" } }],
    ["import with public line and passphrase", { ...k, mode: "import", privateKey: "PEM", publicKey: " ssh-ed25519 AAA ", passphrase: " p " },
      { method: "keys.import", params: { label: "k", private_key: "PEM", public_key: "ssh-ed25519 AAA", passphrase: " p " } }],
  ] as const)("%s", (_n, form, want) => expect(keyRequest(form as KeyForm)).toEqual(want));

  it.each([
    ["invalid_key", "Chave privada inválida ou corrompida."],
    ["key_passphrase_required", "A chave exige uma senha (passphrase)."],
    ["validation_error", "Preencha os campos obrigatórios."],
    ["unsupported_key_type", "Tipo de chave não suportado."],
    ["rsa_bits_too_small", "RSA exige no mínimo 2048 bits."],
    ["key_generation_failed", "Falha ao gerar a chave."],
    ["other", "other"],
    ["", "erro"],
  ])("key error %j", (m, t) => expect(keyErrorText({ message: m })).toBe(t));
  it.each([
    ["validation_error", "Preencha os campos obrigatórios."],
    ["in_use", "in_use"],
    ["", "erro"],
  ])("identity error %j", (m, t) => expect(identityErrorText({ message: m })).toBe(t));
});
