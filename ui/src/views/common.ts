// What every management view shares: reading a failed call, the pending-sync note and the in-use text.

/** A mutation reply's `sync` member. */
export type SyncStatus = { synced?: unknown; pending?: unknown } | null | undefined;

/** The `message` of a failed call (an error object or an Error), else the failure as text. */
export function errorMessage(e: unknown): string {
  if (e && typeof e === "object" && "message" in e) {
    const m = (e as { message?: unknown }).message;
    if (typeof m === "string") return m;
  }
  return e === undefined || e === null ? "" : String(e);
}

/** The `data` member of a failed call, or an empty object. */
export function errorData(e: unknown): Record<string, unknown> {
  const d = e && typeof e === "object" ? (e as { data?: unknown }).data : undefined;
  return d && typeof d === "object" && !Array.isArray(d) ? (d as Record<string, unknown>) : {};
}

/** Whether a reply's `sync` exists and says the change has not reached the cloud. */
export function syncPending(sync: SyncStatus): boolean {
  return !!sync && typeof sync === "object" && sync.synced !== true;
}

/** "Salvo/Excluído localmente; sincronização pendente." for an unsynced reply, else none. */
export function pendingNote(sync: SyncStatus, verb: "Salvo" | "Excluído"): string | null {
  return syncPending(sync) ? `${verb} localmente; sincronização pendente.` : null;
}

const texts = (v: unknown): string[] => (Array.isArray(v) ? v.map((x) => String(x)) : []);

/** The text of an "in_use" refusal: the hosts, else the identities that use the record. */
export function inUseText(e: unknown): string {
  const d = errorData(e);
  const hosts = texts(d.hosts);
  if (hosts.length) return `Em uso por hosts: ${hosts.join(", ")}`;
  const ids = texts(d.identities);
  if (ids.length) return `Em uso por identidades: ${ids.join(", ")}`;
  return "Em uso.";
}

/** A record id as a number, or null for an empty choice. */
export function idOrNull(v: string | number | null | undefined): number | null {
  if (v === null || v === undefined || v === "") return null;
  const n = Number(v);
  return Number.isFinite(n) ? n : null;
}
