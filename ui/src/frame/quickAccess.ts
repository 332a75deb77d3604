// Quick access: favourite and recently used hosts, kept in the page's web storage.
import type { Host } from "../model/host";

export const QUICK_ACCESS_KEY = "quorvane.quickAccess.v1";
const DAY_MS = 86_400_000;
const MAX_LIST = 5;

export type Usage = { count: number; lastUsed: number };
export type QuickAccess = {
  favorites: number[];
  usage: Record<string, Usage>;
  hosts: Record<string, Host>;
};

export const EMPTY_QA: QuickAccess = { favorites: [], usage: {}, hosts: {} };

function isObj(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** Parses the stored entry; anything missing or malformed loads as empty. */
export function parseQuickAccess(raw: string | null): QuickAccess {
  if (!raw) return EMPTY_QA;
  let v: unknown;
  try {
    v = JSON.parse(raw);
  } catch {
    return EMPTY_QA;
  }
  if (!isObj(v)) return EMPTY_QA;
  const favorites = Array.isArray(v.favorites) ? v.favorites.filter((x): x is number => typeof x === "number") : [];
  const usage: Record<string, Usage> = {};
  if (isObj(v.usage))
    for (const [k, u] of Object.entries(v.usage))
      if (isObj(u)) usage[k] = { count: Number(u.count) || 0, lastUsed: Number(u.lastUsed) || 0 };
  const hosts: Record<string, Host> = {};
  if (isObj(v.hosts)) for (const [k, h] of Object.entries(v.hosts)) if (isObj(h)) hosts[k] = h as Host;
  return { favorites, usage, hosts };
}

function saved(h: Host): boolean {
  return !h.local && typeof h.id === "number" && h.id >= 0;
}

export function recordAccess(qa: QuickAccess, host: Host, now: number): QuickAccess {
  if (!saved(host)) return qa;
  const k = String(host.id);
  const prev = qa.usage[k];
  return {
    ...qa,
    usage: { ...qa.usage, [k]: { count: (prev?.count ?? 0) + 1, lastUsed: now } },
    hosts: { ...qa.hosts, [k]: host },
  };
}

export function toggleFavorite(qa: QuickAccess, host: Host): QuickAccess {
  if (!saved(host)) return qa;
  const favorites = qa.favorites.includes(host.id)
    ? qa.favorites.filter((id) => id !== host.id)
    : [...qa.favorites, host.id];
  return { ...qa, favorites, hosts: { ...qa.hosts, [String(host.id)]: host } };
}

export function dismissRecent(qa: QuickAccess, id: number): QuickAccess {
  const k = String(id);
  if (!(k in qa.usage)) return qa;
  const usage = { ...qa.usage };
  delete usage[k];
  const hosts = { ...qa.hosts };
  if (!qa.favorites.includes(id)) delete hosts[k];
  return { ...qa, usage, hosts };
}

/** Keeps only hosts that still exist and refreshes their snapshots. */
export function syncDisplay(qa: QuickAccess, list: Host[]): QuickAccess {
  const byId = new Map(list.filter(saved).map((h) => [h.id, h]));
  const favorites = qa.favorites.filter((id) => byId.has(id));
  const usage: Record<string, Usage> = {};
  for (const [k, u] of Object.entries(qa.usage)) if (byId.has(Number(k))) usage[k] = u;
  const hosts: Record<string, Host> = {};
  for (const id of [...favorites, ...Object.keys(usage).map(Number)]) hosts[String(id)] = byId.get(id)!;
  return { favorites, usage, hosts };
}

export function score(u: Usage | undefined, now: number): number {
  if (!u || u.count <= 0) return 0;
  const age = Math.max(0, now - u.lastUsed) / DAY_MS;
  return u.count * Math.pow(0.5, age / 30);
}

/** The two lists of the sidebar, at most five entries each. */
export function quickLists(qa: QuickAccess, now: number): { favorites: Host[]; recents: Host[] } {
  const sc = (id: number) => score(qa.usage[String(id)], now);
  const favorites = qa.favorites
    .filter((id) => qa.hosts[String(id)])
    .map((id, i) => ({ id, i, s: sc(id) }))
    .sort((x, y) => y.s - x.s || x.i - y.i)
    .slice(0, MAX_LIST)
    .map((e) => qa.hosts[String(e.id)]);
  const recents = Object.keys(qa.usage)
    .map(Number)
    .filter((id) => !qa.favorites.includes(id) && qa.hosts[String(id)])
    .map((id) => ({ id, s: sc(id) }))
    .sort((x, y) => y.s - x.s || x.id - y.id)
    .slice(0, MAX_LIST)
    .map((e) => qa.hosts[String(e.id)]);
  return { favorites, recents };
}

/** Same content (so nothing is written when an operation changed nothing). */
export function sameQuickAccess(a: QuickAccess, b: QuickAccess): boolean {
  return a === b || JSON.stringify(a) === JSON.stringify(b);
}
