// The decisions of the VPN view: which hosts it lists and offers, its texts, and the steps of
// importing a wg-quick file and assigning it to a host.
import type { HostRecord } from "../../model/records";

/** How long "✓ Config salva!" stays before the import card closes. */
export const SAVED_CLOSE_MS = 1800;

/** The skeleton of a wg-quick file shown in the empty text area. */
export const CONFIG_PLACEHOLDER =
  "[Interface]\nPrivateKey = ...\nAddress = ...\n\n[Peer]\nPublicKey = ...\nEndpoint = ...";

/** The hosts that carry their own WireGuard configuration. */
export function vpnHosts(hosts: HostRecord[]): HostRecord[] {
  return hosts.filter((h) => h.has_wg_config === true);
}

/** The hosts a configuration may be assigned to: SSH hosts (a missing protocol counts as SSH). */
export function assignableHosts(hosts: HostRecord[]): HostRecord[] {
  return hosts.filter((h) => h.protocol === undefined || h.protocol === null || h.protocol === "" || h.protocol === "ssh");
}

/** A host's option in the host step: label, address in brackets, and a mark when it has a tunnel. */
export function hostOptionText(h: HostRecord): string {
  return `${h.label} (${h.address})${h.has_wg_config ? " ✓ VPN" : ""}`;
}

/** The line above the cards: "1 host com túnel WireGuard", "2 hosts …". */
export function countLine(n: number): string {
  return `${n}${n === 1 ? " host" : " hosts"} com túnel WireGuard`;
}

/** The request that assigns the configuration to the chosen host. */
export function savePayload(hostId: number, text: string): { id: number; wg_config: string } {
  return { id: hostId, wg_config: text.trim() };
}

/** Whether a drag carries files (what a drop would open in place of the page). */
export function carriesFiles(types: ArrayLike<string> | null | undefined): boolean {
  return !!types && Array.from(types).includes("Files");
}

export type Step = "idle" | "config" | "host";

/** The import card: its step, the configuration text, the chosen host and the save's outcome. */
export type Flow = {
  step: Step;
  text: string;
  hostId: number | null;
  saving: boolean;
  error: string | null;
  saved: boolean;
};

export const IDLE: Flow = Object.freeze({ step: "idle", text: "", hostId: null, saving: false, error: null, saved: false });

export type FlowEvent =
  | { type: "open" }
  | { type: "cancel" }
  | { type: "edit"; text: string }
  | { type: "next" }
  | { type: "file"; text: string }
  | { type: "back" }
  | { type: "pick"; hostId: number | null }
  | { type: "save" }
  | { type: "saved" }
  | { type: "failed"; error: string };

/** Whether "Próximo →" may move on. */
export function canNext(f: Flow): boolean {
  return f.step === "config" && f.text.trim() !== "";
}

/** Whether "Salvar" may run. */
export function canSave(f: Flow): boolean {
  return f.step === "host" && f.hostId !== null && !f.saving;
}

/**
 * The card after one event; an event that does not fit the current step changes nothing. "cancel"
 * (the button, or the close that follows a save) returns to "idle" with everything cleared.
 */
export function flow(f: Flow, ev: FlowEvent): Flow {
  switch (ev.type) {
    case "open":
      return f.step === "idle" ? { ...IDLE, step: "config" } : f;
    case "cancel":
      return IDLE;
    case "edit":
      return f.step === "config" ? { ...f, text: ev.text } : f;
    case "next":
      return canNext(f) ? { ...f, step: "host" } : f;
    case "file":
      return f.step === "config" ? { ...f, text: ev.text, step: "host" } : f;
    case "back":
      return f.step === "host" && !f.saving ? { ...f, step: "config", error: null } : f;
    case "pick":
      return f.step === "host" ? { ...f, hostId: ev.hostId } : f;
    case "save":
      return canSave(f) ? { ...f, saving: true, error: null, saved: false } : f;
    case "saved":
      return f.saving ? { ...f, saving: false, saved: true } : f;
    case "failed":
      return f.saving ? { ...f, saving: false, error: ev.error } : f;
  }
}
