// Rules of the hosts view and the host editor: filter, grouping, range selection, card texts,
// probe items, texts of outcomes and errors, and the editor's payload.
import { errorData, errorMessage, idOrNull, syncPending, type SyncStatus } from "../common";
import type { HostRecord, IdentityRecord, TagRecord } from "../../model/records";

export const DEFAULT_PORTS: Record<string, number> = { ssh: 22, telnet: 23 };
export const PROBE_EVERY_MS = 60_000;
export const NOTES_MAX = 2000;
export const NO_GROUP = "— Sem grupo —";
const LOCAL_ADDRESSES = new Set(["localhost", "127.0.0.1", "::1", "ip6-localhost"]);

/** The protocol's default port (SSH's for an unknown protocol). */
export function defaultPort(protocol: string | null | undefined): number {
  return DEFAULT_PORTS[protocol ?? "ssh"] ?? 22;
}

/** A saved host on this machine: its trimmed, lower-cased address is a loopback name. */
export function isLocalHost(h: Pick<HostRecord, "address">): boolean {
  return LOCAL_ADDRESSES.has(String(h.address ?? "").trim().toLowerCase());
}

/** The search words: trimmed, lower-cased, split at white space. */
export function searchWords(text: string): string[] {
  const t = text.trim().toLowerCase();
  return t ? t.split(/\s+/) : [];
}

function tagIds(h: HostRecord): number[] {
  return Array.isArray(h.tag_ids) ? h.tag_ids : [];
}

/** What the words are looked for in: the host's texts and its tags' labels, lower-cased. */
export function hostSearchText(h: HostRecord, tagsById: Map<number, TagRecord>): string {
  const parts: unknown[] = [h.label, h.address, h.username, h.group, h.jump_host_label, h.protocol, h.notes, h.port];
  for (const id of tagIds(h)) parts.push(tagsById.get(id)?.label);
  return parts
    .filter((p) => p !== null && p !== undefined && p !== "")
    .map((p) => String(p))
    .join(" ")
    .toLowerCase();
}

/** The hosts that carry every filter tag and contain every search word, in list order. */
export function filterHosts(hosts: HostRecord[], search: string, tagFilter: Set<number>, tags: TagRecord[]): HostRecord[] {
  const words = searchWords(search);
  const byId = new Map(tags.map((t) => [t.id, t]));
  return hosts.filter((h) => {
    const ids = new Set(tagIds(h));
    for (const t of tagFilter) if (!ids.has(t)) return false;
    if (!words.length) return true;
    const text = hostSearchText(h, byId);
    return words.every((w) => text.includes(w));
  });
}

export type HostGroup = { title: string; local: boolean; hosts: HostRecord[] };

/** Display groups: this machine's hosts first, then by group name, "— Sem grupo —" last. */
export function groupHosts(hosts: HostRecord[]): HostGroup[] {
  const local = hosts.filter(isLocalHost);
  const byGroup = new Map<string, HostRecord[]>();
  for (const h of hosts) {
    if (isLocalHost(h)) continue;
    const g = h.group ? String(h.group) : NO_GROUP;
    const list = byGroup.get(g);
    if (list) list.push(h);
    else byGroup.set(g, [h]);
  }
  const names = [...byGroup.keys()].filter((g) => g !== NO_GROUP).sort((a, b) => a.localeCompare(b));
  if (byGroup.has(NO_GROUP)) names.push(NO_GROUP);
  const out: HostGroup[] = [];
  if (local.length) out.push({ title: `Esta máquina (${local.length})`, local: true, hosts: local });
  for (const g of names) out.push({ title: g, local: false, hosts: byGroup.get(g)! });
  return out;
}

/** Host ids in display order (the order of range selection). */
export function displayOrder(groups: HostGroup[]): number[] {
  return groups.flatMap((g) => g.hosts.map((h) => h.id));
}

export type Selection = { ids: Set<number>; anchor: number | null };

/** A click in selection mode: toggles the host, or with Shift and an anchor adds the range. */
export function clickSelect(sel: Selection, id: number, shift: boolean, order: number[]): Selection {
  const ids = new Set(sel.ids);
  const from = sel.anchor === null ? -1 : order.indexOf(sel.anchor);
  const to = order.indexOf(id);
  if (shift && from >= 0 && to >= 0) {
    for (let i = Math.min(from, to); i <= Math.max(from, to); i++) ids.add(order[i]);
  } else if (ids.has(id)) ids.delete(id);
  else ids.add(id);
  return { ids, anchor: id };
}

/** The bulk bar's count: "1 selecionado", "3 selecionados". */
export function selectedText(n: number): string {
  return `${n} selecionado${n === 1 ? "" : "s"}`;
}

export function movedText(count: unknown, sync: SyncStatus): string {
  return syncPending(sync) ? `${count} host(s) movido(s); sincronização pendente.` : `${count} host(s) movido(s).`;
}

export function bulkDeletedText(count: unknown, sync: SyncStatus): string {
  return syncPending(sync) ? `${count} host(s) excluído(s); sincronização pendente.` : `${count} host(s) excluído(s).`;
}

export function bulkDeleteQuestion(n: number): string {
  return `Excluir ${n} host(s)? Esta ação não pode ser desfeita.`;
}

export function hostDeleteQuestion(h: HostRecord): string {
  return `Excluir o host "${h.label || h.address}"?`;
}

/** Texts of the hosts view's failures. */
export function viewErrorText(e: unknown): string {
  const m = errorMessage(e);
  if (m === "sync_failed") return "Falha ao sincronizar com a nuvem.";
  if (m === "internal_error") return "Erro interno. Tente novamente.";
  return m;
}

/** Texts of the host editor's failures. */
export function editorErrorText(e: unknown): string {
  const m = errorMessage(e);
  if (m === "validation_error") {
    const f = errorData(e).field;
    return `Campo inválido${f ? `: ${String(f)}` : ""}.`;
  }
  if (m === "in_use") return "Em uso — não é possível.";
  if (m === "not_found") return "Não encontrado.";
  return m || "erro";
}

/** The card's tooltip. */
export function cardTooltip(h: HostRecord, selecting: boolean, selected: boolean): string {
  if (selecting) return selected ? "Clique para desmarcar" : "Clique para selecionar (Shift = intervalo)";
  if (h.notes) return h.notes;
  return isLocalHost(h) ? "Abrir terminal nesta máquina" : "Conectar";
}

/** The card's second line: user@, the address, and ":port" when it is not the protocol's default. */
export function cardAddressLine(h: HostRecord): string {
  const user = h.username ? `${h.username}@` : "";
  const port = h.port !== null && h.port !== undefined && Number(h.port) !== defaultPort(h.protocol) ? `:${h.port}` : "";
  return `${user}${h.address ?? ""}${port}`;
}

export type ProbeItem = { id: number; address: string; port: number };

/** Hosts the reachability probe asks about: an address, not this machine, no WireGuard. */
export function probeItems(hosts: HostRecord[]): ProbeItem[] {
  return hosts
    .filter((h) => !!h.address && !isLocalHost(h) && !h.has_wg_config)
    .map((h) => ({ id: h.id, address: h.address, port: Number(h.port) || defaultPort(h.protocol) }));
}

/** The probe reply's `results` as a map from host id to reachable. */
export function probeMap(results: unknown): Map<number, boolean> {
  const m = new Map<number, boolean>();
  if (results && typeof results === "object")
    for (const [k, v] of Object.entries(results as Record<string, unknown>)) if (typeof v === "boolean") m.set(Number(k), v);
  return m;
}

// ---- host editor ----

/** An identity's name in the editor: label, else user name, else "(sem nome)", plus " (user)". */
export function identityChoiceName(i: IdentityRecord): string {
  const name = i.label || i.username || "(sem nome)";
  return i.username && i.username !== name ? `${name} (${i.username})` : name;
}

/** Identities offered: visible with a user name (the selected one always), by name in Portuguese order. */
export function identityChoices(list: IdentityRecord[], selectedId: number | null): IdentityRecord[] {
  const coll = new Intl.Collator("pt", { sensitivity: "base" });
  return list
    .filter((i) => i.id === selectedId || (String(i.username ?? "").trim() !== "" && i.is_visible !== false))
    .sort((a, b) => coll.compare(identityChoiceName(a), identityChoiceName(b)));
}

/** The port after a protocol change: the new default only when the field held the old default. */
export function portAfterProtocol(port: string, from: string, to: string): string {
  return port.trim() === String(defaultPort(from)) ? String(defaultPort(to)) : port;
}

export const INLINE = "inline";

export type EditorForm = {
  label: string;
  address: string;
  notes: string;
  protocol: string;
  port: string;
  groupId: string;
  tagIds: number[];
  /** "" none, an identity id as text, or INLINE. */
  identity: string;
  inlineUser: string;
  /** "" password only, a key id as text, "gen:ed25519" or "gen:rsa". */
  inlineKey: string;
  snippetId: string;
  /** Set when the jump host was chosen or cleared in this editing. */
  jump: { id: number | null } | null;
  wgText: string;
  wgRemove: boolean;
};

/** The payload of `vault.create_host` (saved false) or `vault.update_host` (saved true, without id). */
export function hostPayload(f: EditorForm, saved: boolean): Record<string, unknown> {
  const port = parseInt(f.port, 10);
  const p: Record<string, unknown> = {
    label: f.label.trim(),
    address: f.address.trim(),
    notes: f.notes.trim(),
    protocol: f.protocol,
    port: Number.isFinite(port) && port !== 0 ? port : defaultPort(f.protocol),
    group_id: idOrNull(f.groupId),
    startup_snippet_id: idOrNull(f.snippetId),
    tag_ids: [...f.tagIds],
  };
  if (f.identity === INLINE) {
    const username = f.inlineUser.trim();
    const identity: Record<string, unknown> = { username };
    if (f.inlineKey.startsWith("gen:")) {
      const type = f.inlineKey.slice(4);
      identity.new_key = { type, label: `${username || "key"}-${type}` };
    } else if (f.inlineKey) identity.ssh_key_id = Number(f.inlineKey);
    p.identity = identity;
  } else if (f.identity) p.identity_id = Number(f.identity);
  else if (saved) p.identity_id = null;
  if (f.jump) p.jump_host_id = f.jump.id;
  if (f.wgRemove) p.wg_config = "";
  else if (f.wgText) p.wg_config = f.wgText;
  return p;
}

/** The default tunnel's exclusion list after the check box changed. */
export function toggledExclusion(list: unknown[], hostId: number, use: boolean): unknown[] {
  const rest = list.filter((x) => Number(x) !== hostId);
  return use ? rest : [...rest, hostId];
}
