// Rules of the keychain: identity names and lines, the merge question, the identity and key
// payloads and the texts of their failures.
import { errorMessage, syncPending, type SyncStatus } from "../common";
import type { IdentityRecord } from "../../model/records";

/** An identity's name: its label, else its user name, else "(sem nome)". */
export function identityName(i: Pick<IdentityRecord, "label" | "username">): string {
  return i.label || i.username || "(sem nome)";
}

/** The identity row's second line: the user name and what it signs in with. */
export function identityLine(i: IdentityRecord): string {
  if (i.ssh_key_label) return `${i.username} · 🔑 ${i.ssh_key_label}`;
  return `${i.username}${i.has_password ? " · 🔒 senha salva" : " · senha"}`;
}

export type DedupSummary = { merged?: number; repointed?: number; orphans?: number; sync?: SyncStatus };

/** The merge confirmation, or null when the dry run found nothing to do. */
export function dedupQuestion(s: DedupSummary): string | null {
  const merged = Number(s.merged) || 0;
  const orphans = Number(s.orphans) || 0;
  const repointed = Number(s.repointed) || 0;
  const parts: string[] = [];
  if (merged) parts.push(`mesclar ${merged} duplicada(s)${repointed ? `, reapontando ${repointed} host(s)/grupo(s)` : ""}`);
  if (orphans) parts.push(`remover ${orphans} identidade(s) em branco`);
  return parts.length ? `Vou ${parts.join(" e ")}. Continuar?` : null;
}

export function dedupDone(s: DedupSummary): string {
  const tail = syncPending(s.sync) ? " Sincronização pendente." : "";
  return `Pronto: ${Number(s.merged) || 0} mesclada(s), ${Number(s.orphans) || 0} removida(s).${tail}`;
}

export type KeyChoice = string; // "", a key id as text, "gen:ed25519" or "gen:rsa"

export type IdentityForm = {
  username: string;
  label: string;
  key: KeyChoice;
  visible: boolean;
  password: string;
  removePassword: boolean;
};

/** The payload of `vault.create_identity` (saved false) or `vault.update_identity` (without id). */
export function identityPayload(f: IdentityForm, saved: boolean): Record<string, unknown> {
  const username = f.username.trim();
  const p: Record<string, unknown> = { username, label: f.label.trim() || username, is_visible: f.visible };
  if (f.key.startsWith("gen:")) {
    const type = f.key.slice(4);
    p.new_key = { type, label: `${username || "id"}-${type}` };
  } else if (f.key) p.ssh_key_id = Number(f.key);
  else if (saved) p.ssh_key_id = null;
  if (f.removePassword) p.password = "";
  else if (f.password) p.password = f.password;
  return p;
}

export function identityErrorText(e: unknown): string {
  const m = errorMessage(e);
  return m === "validation_error" ? "Preencha os campos obrigatórios." : m || "erro";
}

export type KeyForm = {
  mode: "generate" | "import";
  label: string;
  type: string;
  bits: string;
  privateKey: string;
  publicKey: string;
  passphrase: string;
};

/** The method and parameters of the key dialog's submit. */
export function keyRequest(f: KeyForm): { method: string; params: Record<string, unknown> } {
  const label = f.label.trim();
  if (f.mode === "generate") {
    const params: Record<string, unknown> = { type: f.type, label };
    if (f.type === "rsa") {
      const bits = parseInt(f.bits, 10);
      params.bits = Number.isFinite(bits) ? bits : 3072;
    }
    return { method: "keys.generate", params };
  }
  const params: Record<string, unknown> = { label, private_key: f.privateKey };
  if (f.publicKey.trim()) params.public_key = f.publicKey.trim();
  if (f.passphrase) params.passphrase = f.passphrase;
  return { method: "keys.import", params };
}

const KEY_ERRORS: Record<string, string> = {
  invalid_key: "Chave privada inválida ou corrompida.",
  key_passphrase_required: "A chave exige uma senha (passphrase).",
  validation_error: "Preencha os campos obrigatórios.",
  unsupported_key_type: "Tipo de chave não suportado.",
  rsa_bits_too_small: "RSA exige no mínimo 2048 bits.",
  key_generation_failed: "Falha ao gerar a chave.",
};

export function keyErrorText(e: unknown): string {
  const m = errorMessage(e);
  return KEY_ERRORS[m] ?? (m || "erro");
}
