// The page's cached copy of each vault record set, shared by every management view: refreshed
// by each load and by the records that change replies carry, and shown at once when a view or a
// dialog opens, before its own load answers.
import { createContext, createElement, useContext, useMemo, type ReactNode } from "react";
import type { Host } from "../frame/panes";
import type { Call } from "../useAuth";

export type HostRecord = Host & {
  id: number;
  label: string;
  address: string;
  protocol: string;
  notes: string;
  port: number | null;
  username: string | null;
  identity_id: number | null;
  group: string | null;
  group_id: number | null;
  startup_snippet_id: number | null;
  tag_ids: number[];
  jump_host_id: number | null;
  jump_host_label: string | null;
  has_wg_config: boolean;
};
export type IdentityRecord = {
  id: number;
  label: string;
  username: string;
  is_visible: boolean;
  has_password: boolean;
  ssh_key_id: number | null;
  ssh_key_label: string | null;
};
export type GroupRecord = { id: number; label: string; parent_group_id: number | null };
export type TagRecord = { id: number; label: string };
export type SnippetRecord = { id: number; label: string; script: string };
export type PFRuleRecord = {
  id: number;
  label: string;
  host_id: number | null;
  pf_type: string;
  bound_address: string;
  local_port: number | string;
  hostname: string;
  remote_port: number | string;
};
export type KeyRecord = { id: number; label: string; public_key: string; fingerprint: string; type: string };

type SetTypes = {
  host_set: HostRecord;
  identity_set: IdentityRecord;
  group_set: GroupRecord;
  tag_set: TagRecord;
  snippet_set: SnippetRecord;
  pfrule_set: PFRuleRecord;
  keys: KeyRecord;
};
export type SetName = keyof SetTypes;

/** One cache per sign-in: the last loaded list of each set. */
export class Records {
  private lists = new Map<SetName, unknown[]>();
  constructor(private call: Call) {}

  get<S extends SetName>(set: S): SetTypes[S][] {
    return (this.lists.get(set) ?? []) as SetTypes[S][];
  }

  /** Loads a set (`keys.list` for the keys); the cache changes only on success. Throws on failure. */
  async load<S extends SetName>(set: S): Promise<SetTypes[S][]> {
    const r = set === "keys" ? await this.call("keys.list", {}) : await this.call("vault.list", { set_name: set });
    const list = (Array.isArray(r) ? r : []) as SetTypes[S][];
    this.put(set, list);
    return list;
  }

  /** Loads a set; a failure yields an empty list (cached as such). */
  async loadOrEmpty<S extends SetName>(set: S): Promise<SetTypes[S][]> {
    try {
      return await this.load(set);
    } catch {
      this.put(set, []);
      return [];
    }
  }

  /** Puts the record of a change reply in place of the cached one with its id (or appends it). */
  upsert<S extends SetName>(set: S, rec: SetTypes[S]): void {
    if (!rec || typeof (rec as { id?: unknown }).id !== "number") return;
    const id = (rec as { id: number }).id;
    const { sync: _sync, ...clean } = rec as SetTypes[S] & { sync?: unknown };
    const cur = this.get(set);
    const at = cur.findIndex((x) => (x as { id: number }).id === id);
    this.put(set, at < 0 ? [...cur, clean as SetTypes[S]] : cur.map((x, i) => (i === at ? (clean as SetTypes[S]) : x)));
  }

  /** Drops deleted records from the cached set. */
  drop(set: SetName, ids: number[]): void {
    const gone = new Set(ids);
    this.put(set, this.get(set).filter((x) => !gone.has((x as { id: number }).id)));
  }

  private put(set: SetName, list: unknown[]): void {
    this.lists.set(set, list);
  }
}

const RecordsContext = createContext<Records | null>(null);

/** One record cache for the views below it (mounted once per sign-in). */
export function RecordsProvider({ call, children }: { call: Call; children: ReactNode }) {
  const records = useMemo(() => new Records(call), [call]);
  return createElement(RecordsContext.Provider, { value: records }, children);
}

export function useRecords(): Records {
  const r = useContext(RecordsContext);
  if (!r) throw new Error("useRecords precisa estar dentro de <RecordsProvider>");
  return r;
}
