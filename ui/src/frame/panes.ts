// Terminal tabs and their split panes: the pane tree, its layout, the saved layout and the tab cycle.
import { hostName, type Dir, type Host } from "../model/host";

export type Leaf = { kind: "leaf"; id: string; host: Host; broadcast?: boolean };
export type Split = { kind: "split"; id: string; dir: Dir; a: PaneNode; b: PaneNode; ratio: number };
export type PaneNode = Leaf | Split;
export type Tab = { tabId: string; root: PaneNode; activePaneId: string; title?: string };

export const MAX_PANES = 4;

export const localTerminalHost: Host = {
  id: -1,
  label: "Terminal local",
  address: "",
  port: null,
  username: null,
  identity_id: null,
  group: null,
  group_id: null,
  startup_snippet_id: null,
  tag_ids: [],
  local: true,
};

/** Page-wide id counters: tabs "t1", "t2", …; panes and splits "p1", "p2", …. */
export class Ids {
  private tab = 0;
  private pane = 0;
  nextTab(): string {
    return `t${++this.tab}`;
  }
  nextPane(): string {
    return `p${++this.pane}`;
  }
}

/** Leaves from left to right (depth first, `a` before `b`). */
export function leaves(node: PaneNode): Leaf[] {
  return node.kind === "leaf" ? [node] : [...leaves(node.a), ...leaves(node.b)];
}

export function findLeaf(node: PaneNode, id: string): Leaf | null {
  return leaves(node).find((l) => l.id === id) ?? null;
}

export function newTab(ids: Ids, host: Host): Tab {
  const leaf: Leaf = { kind: "leaf", id: ids.nextPane(), host };
  return { tabId: ids.nextTab(), root: leaf, activePaneId: leaf.id };
}

function mapNode(node: PaneNode, fn: (n: PaneNode) => PaneNode | undefined): PaneNode {
  const r = fn(node);
  if (r !== undefined) return r;
  if (node.kind === "leaf") return node;
  const a = mapNode(node.a, fn);
  const b = mapNode(node.b, fn);
  return a === node.a && b === node.b ? node : { ...node, a, b };
}

/** Splits a pane: `a` keeps the old leaf, `b` a new leaf for the host (active). Null when refused. */
export function splitPane(tab: Tab, paneId: string, dir: Dir, host: Host, ids: Ids): Tab | null {
  if (leaves(tab.root).length >= MAX_PANES || !findLeaf(tab.root, paneId)) return null;
  const fresh: Leaf = { kind: "leaf", id: ids.nextPane(), host };
  const root = mapNode(tab.root, (n) =>
    n.kind === "leaf" && n.id === paneId ? { kind: "split", id: ids.nextPane(), dir, a: n, b: fresh, ratio: 0.5 } : undefined,
  );
  return { ...tab, root, activePaneId: fresh.id };
}

export function clampRatio(v: number): number {
  return Math.min(0.9, Math.max(0.1, v));
}

/** Sets a split's ratio (kept within 0.1..0.9); non-finite values change nothing. */
export function setRatio(tab: Tab, splitId: string, value: number): Tab {
  if (!Number.isFinite(value)) return tab;
  const root = mapNode(tab.root, (n) =>
    n.kind === "split" && n.id === splitId ? { ...n, ratio: clampRatio(value) } : undefined,
  );
  return root === tab.root ? tab : { ...tab, root };
}

/**
 * Removes a pane; its parent split gives way to the sibling subtree. Null when no pane is left.
 * A closed active pane hands the focus to the first leaf of its sibling subtree; with fewer than
 * two panes left every broadcast membership ends.
 */
export function closePane(tab: Tab, paneId: string): Tab | null {
  if (tab.root.kind === "leaf") return tab.root.id === paneId ? null : tab;
  let sibling: PaneNode | null = null;
  const remove = (n: PaneNode): PaneNode => {
    if (n.kind === "leaf") return n;
    if (n.a.kind === "leaf" && n.a.id === paneId) return (sibling = n.b);
    if (n.b.kind === "leaf" && n.b.id === paneId) return (sibling = n.a);
    const a = remove(n.a);
    const b = remove(n.b);
    return a === n.a && b === n.b ? n : { ...n, a, b };
  };
  let root = remove(tab.root);
  if (!sibling) return tab;
  let active = tab.activePaneId;
  if (active === paneId) active = leaves(sibling)[0].id;
  if (leaves(root).length < 2) root = mapNode(root, (n) => (n.kind === "leaf" && n.broadcast ? { ...n, broadcast: false } : undefined));
  return { ...tab, root, activePaneId: active };
}

export function setMembership(tab: Tab, fn: (leaf: Leaf) => boolean): Tab {
  const root = mapNode(tab.root, (n) => (n.kind === "leaf" ? { ...n, broadcast: fn(n) } : undefined));
  return { ...tab, root };
}

/** The tab's label: its custom title, else the active pane's host, else the first pane's host, else "terminal". */
export function tabLabel(tab: Tab): string {
  if (tab.title && tab.title.trim()) return tab.title;
  const active = findLeaf(tab.root, tab.activePaneId);
  return hostName(active?.host) || hostName(leaves(tab.root)[0]?.host) || "terminal";
}

export type Rect = { x: number; y: number; w: number; h: number };
export type LeafSlot = { leaf: Leaf; rect: Rect };
export type Resizer = { split: Split; rect: Rect };

/** Positions of the leaves and of the split boundaries, in fractions of the tab's area. */
export function layout(root: PaneNode): { slots: LeafSlot[]; resizers: Resizer[] } {
  const slots: LeafSlot[] = [];
  const resizers: Resizer[] = [];
  const walk = (n: PaneNode, r: Rect) => {
    if (n.kind === "leaf") {
      slots.push({ leaf: n, rect: r });
      return;
    }
    resizers.push({ split: n, rect: r });
    if (n.dir === "row") {
      walk(n.a, { x: r.x, y: r.y, w: r.w * n.ratio, h: r.h });
      walk(n.b, { x: r.x + r.w * n.ratio, y: r.y, w: r.w * (1 - n.ratio), h: r.h });
    } else {
      walk(n.a, { x: r.x, y: r.y, w: r.w, h: r.h * n.ratio });
      walk(n.b, { x: r.x, y: r.y + r.h * n.ratio, w: r.w, h: r.h * (1 - n.ratio) });
    }
  };
  walk(root, { x: 0, y: 0, w: 1, h: 1 });
  return { slots, resizers };
}

// ---- saved layout ----

export type SavedNode =
  | { kind: "leaf"; local: true }
  | { kind: "leaf"; host_id: number }
  | { kind: "split"; dir: Dir; ratio: number; a: SavedNode; b: SavedNode };
export type SavedTab = { root: SavedNode; title?: string };
export type TabSession = { tabs: SavedTab[]; active: number | null };

function reduceNode(n: PaneNode): SavedNode | null {
  if (n.kind === "leaf") {
    if (n.host.local) return { kind: "leaf", local: true };
    if (typeof n.host.id === "number" && n.host.id > 0) return { kind: "leaf", host_id: n.host.id };
    return null;
  }
  const a = reduceNode(n.a);
  const b = reduceNode(n.b);
  if (a && b) return { kind: "split", dir: n.dir, ratio: n.ratio, a, b };
  return a ?? b;
}

/** The layout to save: tabs reduced to saved hosts and local shells, and the selected position. */
export function toSession(tabs: Tab[], selected: string | null): TabSession {
  const out: SavedTab[] = [];
  let active: number | null = null;
  for (const t of tabs) {
    const root = reduceNode(t.root);
    if (!root) continue;
    if (t.tabId === selected) active = out.length;
    out.push(t.title && t.title.trim() ? { root, title: t.title } : { root });
  }
  if (active === null && out.length) active = 0;
  return { tabs: out, active };
}

function rebuildNode(n: unknown, hosts: Map<number, Host>, ids: Ids): PaneNode | null {
  if (typeof n !== "object" || n === null) return null;
  const o = n as Record<string, unknown>;
  if (o.kind === "leaf") {
    if (o.local === true) return { kind: "leaf", id: ids.nextPane(), host: localTerminalHost };
    const host = typeof o.host_id === "number" ? hosts.get(o.host_id) : undefined;
    return host ? { kind: "leaf", id: ids.nextPane(), host } : null;
  }
  if (o.kind === "split") {
    const a = rebuildNode(o.a, hosts, ids);
    const b = rebuildNode(o.b, hosts, ids);
    if (a && b) {
      const dir: Dir = o.dir === "col" ? "col" : "row";
      const ratio = typeof o.ratio === "number" && Number.isFinite(o.ratio) ? clampRatio(o.ratio) : 0.5;
      return { kind: "split", id: ids.nextPane(), dir, ratio, a, b };
    }
    return a ?? b;
  }
  return null;
}

/** Rebuilds saved tabs with new ids; panes of deleted hosts are dropped, empty tabs skipped. */
export function restoreSession(session: unknown, hosts: Host[], ids: Ids): { tabs: Tab[]; selected: string | null } {
  const byId = new Map(hosts.map((h) => [h.id, h]));
  const saved = (session as { tabs?: unknown })?.tabs;
  const tabs: Tab[] = [];
  for (const st of Array.isArray(saved) ? saved : []) {
    const root = rebuildNode((st as { root?: unknown })?.root, byId, ids);
    if (!root) continue;
    const tab: Tab = { tabId: ids.nextTab(), root, activePaneId: leaves(root)[0].id };
    const title = (st as { title?: unknown }).title;
    if (typeof title === "string" && title.trim()) tab.title = title;
    tabs.push(tab);
  }
  if (!tabs.length) return { tabs, selected: null };
  const a = (session as { active?: unknown }).active;
  const idx = typeof a === "number" && Number.isInteger(a) ? Math.min(Math.max(a, 0), tabs.length - 1) : 0;
  return { tabs, selected: tabs[idx].tabId };
}

/** Ctrl+Tab cycle over [management tab (null), terminal tabs…]; unchanged without terminal tabs. */
export function cycleTab(tabs: Tab[], selected: string | null, step: 1 | -1): string | null {
  if (!tabs.length) return selected;
  const cycle: (string | null)[] = [null, ...tabs.map((t) => t.tabId)];
  const i = Math.max(0, cycle.indexOf(selected));
  return cycle[(i + step + cycle.length) % cycle.length];
}

/** Moves the tab `from` to the position of the tab `to`. */
export function moveTab(tabs: Tab[], from: string, to: string): Tab[] {
  const i = tabs.findIndex((t) => t.tabId === from);
  const j = tabs.findIndex((t) => t.tabId === to);
  if (i < 0 || j < 0 || i === j) return tabs;
  const out = tabs.slice();
  const [t] = out.splice(i, 1);
  out.splice(j, 0, t);
  return out;
}

/** The window-close question's text for N open panes. */
export function closeQuestion(panes: number, restore: boolean): string {
  const head =
    panes === 1
      ? "Há 1 terminal ativo — a conexão será encerrada."
      : `Há ${panes} terminais ativos — as conexões serão encerradas.`;
  return (
    head +
    (restore
      ? " As abas serão reabertas quando você abrir o Quorvane novamente."
      : " (A reabertura automática está desligada em Configurações → Comportamento.)")
  );
}
