// The page's cached copy of each vault record set, shared by every management view: refreshed
// by each load and by the records that change replies carry, and shown at once when a view or a
// dialog opens, before its own load answers.
import { createContext, createElement, useContext, useMemo, type ReactNode } from "react";
import type { GroupRecord, HostRecord, IdentityRecord, KeyRecord, PFRuleRecord, SnippetRecord, TagRecord } from "../model/records";
import type { Call } from "../useAuth";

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
