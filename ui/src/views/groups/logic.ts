// Rules of the groups-and-tags dialog and the port-forwarding dialog: error texts, the page's
// duplicate-tag check, rule summaries and the rule payload.
import { errorData, errorMessage } from "../common";
import type { PFRuleRecord, TagRecord } from "../records";

export function groupsTagsErrorText(e: unknown): string {
  const m = errorMessage(e);
  if (m === "validation_error") return errorData(e).reason === "cycle" ? "Não é possível: criaria um ciclo de grupos." : "Valor inválido.";
  if (m === "not_found") return "Item não encontrado (recarregado).";
  if (m === "in_use") return "Em uso — não é possível remover.";
  if (m === "tag_exists") return "Já existe uma tag com esse nome.";
  return m || "erro";
}

/** Whether a new tag's name clashes with a stored tag (trimmed, letter case ignored). */
export function tagExists(name: string, tags: TagRecord[]): boolean {
  const n = name.trim().toLowerCase();
  return !!n && tags.some((t) => String(t.label ?? "").trim().toLowerCase() === n);
}

/** The rename to send when a name field is left: the trimmed name, or null when nothing changes. */
export function renameTo(text: string, stored: string): string | null {
  const t = text.trim();
  return t && t !== stored ? t : null;
}

export function pfErrorText(e: unknown): string {
  const m = errorMessage(e);
  if (m === "validation_error") {
    const f = errorData(e).field;
    return `Campo inválido${f ? `: ${String(f)}` : ""}.`;
  }
  return m || "erro";
}

/** A rule's summary line. */
export function pfSummary(r: Pick<PFRuleRecord, "pf_type" | "bound_address" | "local_port" | "hostname" | "remote_port">): string {
  if (r.pf_type === "R") return `servidor :${r.remote_port} → ${r.hostname || "127.0.0.1"}:${r.local_port}`;
  return `local ${r.bound_address || "127.0.0.1"}:${r.local_port} → ${r.hostname}:${r.remote_port}`;
}

export type RuleForm = {
  pf_type: string;
  label: string;
  bound_address: string;
  local_port: string;
  hostname: string;
  remote_port: string;
};

export const NEW_RULE: RuleForm = { pf_type: "L", label: "", bound_address: "", local_port: "8080", hostname: "", remote_port: "80" };

export function ruleForm(r: PFRuleRecord): RuleForm {
  return {
    pf_type: r.pf_type || "L",
    label: r.label ?? "",
    bound_address: r.bound_address ?? "",
    local_port: String(r.local_port ?? ""),
    hostname: r.hostname ?? "",
    remote_port: String(r.remote_port ?? ""),
  };
}

const portNumber = (t: string) => {
  const n = parseInt(t, 10);
  return Number.isFinite(n) ? n : 0;
};

/** The payload of `vault.create_pfrule` / `vault.update_pfrule` (without id). */
export function rulePayload(hostId: number, f: RuleForm): Record<string, unknown> {
  return {
    host_id: hostId,
    pf_type: f.pf_type,
    label: f.label.trim(),
    bound_address: f.bound_address.trim(),
    hostname: f.hostname.trim(),
    local_port: portNumber(f.local_port),
    remote_port: portNumber(f.remote_port),
  };
}

/** Which form field edits which rule member: the listening port first, then the destination's. */
export function portFields(pfType: string): { listen: "local_port" | "remote_port"; dest: "local_port" | "remote_port" } {
  return pfType === "R" ? { listen: "remote_port", dest: "local_port" } : { listen: "local_port", dest: "remote_port" };
}
