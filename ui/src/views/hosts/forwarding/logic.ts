// Rules of the port-forwarding dialog: error texts, rule summaries, the form and the rule payload.
import { errorData, errorMessage } from "../../common";
import type { PFRuleRecord } from "../../../model/records";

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
