import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import type { ViewApi } from "../api";
import { useSidecarCall } from "../../PrefsProvider";
import { pendingNote, syncPending, type SyncStatus } from "../common";
import { GroupsTagsDialog } from "../groups/GroupsTagsDialog";
import { PortForwardDialog } from "../forwarding/PortForwardDialog";
import { TagChip } from "../parts";
import { useRecords } from "../records";
import { HostEditor } from "./HostEditor";
import {
  NO_GROUP,
  PROBE_EVERY_MS,
  bulkDeleteQuestion,
  bulkDeletedText,
  cardAddressLine,
  cardTooltip,
  clickSelect,
  displayOrder,
  filterHosts,
  groupHosts,
  hostDeleteQuestion,
  isLocalHost,
  movedText,
  probeItems,
  probeMap,
  selectedText,
  viewErrorText,
  type Selection,
} from "./logic";
import { askConfirm } from "../../ask/ask";
import type { GroupRecord, HostRecord, TagRecord } from "../../model/records";
import { useMounted } from "../../hooks/useMounted";

/** The banner line: an outcome, a pending change with its retry, or a warning. */
type Banner = { text: string; retry: boolean; warning: boolean };

const NO_SELECTION: Selection = { ids: new Set(), anchor: null };

/** The saved hosts: grouped, searchable, with reachability, favourites and bulk actions. */
export function HostsView({ api }: { api: ViewApi }) {
  const call = useSidecarCall();
  const records = useRecords();
  const [hosts, setHosts] = useState<HostRecord[]>(() => records.get("host_set"));
  const [tags, setTags] = useState<TagRecord[]>(() => records.get("tag_set"));
  const [groups, setGroups] = useState<GroupRecord[]>(() => records.get("group_set"));
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [syncing, setSyncing] = useState(false);
  const [syncError, setSyncError] = useState<string | null>(null);
  const [banner, setBanner] = useState<Banner | null>(null);
  const [retrying, setRetrying] = useState(false);
  const [reach, setReach] = useState<Map<number, boolean>>(new Map());
  const [search, setSearch] = useState("");
  const [tagFilter, setTagFilter] = useState<Set<number>>(new Set());
  const [selecting, setSelecting] = useState(false);
  const [sel, setSel] = useState<Selection>(NO_SELECTION);
  const [editor, setEditor] = useState<{ host: HostRecord | null } | null>(null);
  const [groupsOpen, setGroupsOpen] = useState(false);
  const [forwarding, setForwarding] = useState<HostRecord | null>(null);
  const alive = useMounted();
  const apiRef = useRef(api);
  apiRef.current = api;

  const load = useCallback(async () => {
    setLoading(true);
    const [h, t, g] = await Promise.allSettled([
      records.load("host_set"),
      records.loadOrEmpty("tag_set"),
      records.loadOrEmpty("group_set"),
    ]);
    if (!alive.current) return;
    if (h.status === "fulfilled") {
      setHosts(h.value);
      setLoadError(null);
    } else setLoadError(viewErrorText(h.reason));
    setTags(t.status === "fulfilled" ? t.value : []);
    setGroups(g.status === "fulfilled" ? g.value : []);
    setLoading(false);
  }, [records]);

  // Opening: the local lists at once, and a pull from the cloud followed by a reload.
  useEffect(() => {
    void load();
    setSyncing(true);
    setSyncError(null);
    (async () => {
      try {
        await call("sync.pull", {});
        if (alive.current) await load();
      } catch (e) {
        if (alive.current) setSyncError(viewErrorText(e));
      } finally {
        if (alive.current) setSyncing(false);
      }
    })();
  }, [call, load]);

  // Each non-empty list goes to the quick access; the probe runs at once and every minute.
  const probeKey = JSON.stringify(probeItems(hosts));
  useEffect(() => {
    if (hosts.length) apiRef.current.syncQuickAccess(hosts);
  }, [hosts]);
  useEffect(() => {
    const items = JSON.parse(probeKey) as ReturnType<typeof probeItems>;
    if (!items.length) return;
    let live = true;
    const probe = () =>
      call<{ results?: unknown }>("probe.hosts", { hosts: items })
        .then((r) => {
          if (!live) return;
          const got = probeMap(r?.results);
          setReach((m) => new Map([...m, ...got]));
        })
        .catch(() => undefined);
    void probe();
    const timer = setInterval(probe, PROBE_EVERY_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [call, probeKey]);

  /** Shows a change reply's outcome: the pending note with the retry, or nothing once synced. */
  const showSync = (sync: SyncStatus, verb: "Salvo" | "Excluído") => {
    const note = pendingNote(sync, verb);
    setBanner(note ? { text: note, retry: true, warning: false } : null);
  };

  const retry = async () => {
    setRetrying(true);
    try {
      await call("sync.push", {});
      await call("sync.pull", {});
      await load();
      if (alive.current) setBanner(null);
    } catch (e) {
      if (alive.current) setBanner({ text: `Sincronização falhou: ${viewErrorText(e)}`, retry: true, warning: true });
    } finally {
      if (alive.current) setRetrying(false);
    }
  };

  const shown = useMemo(() => filterHosts(hosts, search, tagFilter, tags), [hosts, search, tagFilter, tags]);
  const grouped = useMemo(() => groupHosts(shown), [shown]);
  const order = useMemo(() => displayOrder(grouped), [grouped]);
  const tagsById = useMemo(() => new Map(tags.map((t) => [t.id, t])), [tags]);
  const filtering = search.trim() !== "" || tagFilter.size > 0;

  const endSelection = () => {
    setSelecting(false);
    setSel(NO_SELECTION);
  };

  const bulkMove = async (value: string) => {
    const ids = [...sel.ids];
    try {
      const r = await call<{ count?: number; sync?: SyncStatus }>("vault.bulk_set_group", {
        host_ids: ids,
        group_id: value === "none" ? null : Number(value),
      });
      setBanner({ text: movedText(r?.count, r?.sync), retry: syncPending(r?.sync), warning: false });
    } catch (e) {
      setBanner({ text: `Falha ao mover: ${viewErrorText(e)}`, retry: false, warning: true });
    }
    endSelection();
    await load();
  };

  const bulkDelete = async () => {
    const ids = [...sel.ids];
    if (!(await askConfirm(bulkDeleteQuestion(ids.length)))) return;
    try {
      const r = await call<{ count?: number; sync?: SyncStatus }>("vault.bulk_delete_hosts", { host_ids: ids });
      records.drop("host_set", ids);
      setBanner({ text: bulkDeletedText(r?.count, r?.sync), retry: syncPending(r?.sync), warning: false });
    } catch (e) {
      setBanner({ text: `Falha ao excluir: ${viewErrorText(e)}`, retry: false, warning: true });
    }
    endSelection();
    await load();
  };

  const deleteOne = async (h: HostRecord) => {
    if (!(await askConfirm(hostDeleteQuestion(h)))) return;
    try {
      const r = await call<{ sync?: SyncStatus }>("vault.delete_host", { id: h.id });
      records.drop("host_set", [h.id]);
      showSync(r?.sync, "Excluído");
    } catch (e) {
      setBanner({ text: `Falha ao excluir: ${viewErrorText(e)}`, retry: false, warning: true });
    }
    await load();
  };

  const onCard = (h: HostRecord, e: MouseEvent | KeyboardEvent) => {
    if (selecting) setSel((s) => clickSelect(s, h.id, e.shiftKey, order));
    else api.openHost(h);
  };

  const card = (h: HostRecord) => {
    const local = isLocalHost(h);
    const picked = sel.ids.has(h.id);
    const probed = reach.get(h.id);
    const fav = api.isFavorite(h.id);
    const stop = (fn: () => void) => (e: MouseEvent) => {
      e.stopPropagation();
      fn();
    };
    return (
      <div
        key={h.id}
        className={`card host-card${picked ? " selected" : ""}`}
        data-host-id={h.id}
        role="button"
        tabIndex={0}
        title={cardTooltip(h, selecting, picked)}
        onClick={(e) => onCard(h, e)}
        onKeyDown={(e) => {
          if (e.target === e.currentTarget && (e.key === "Enter" || e.key === " ")) {
            e.preventDefault();
            onCard(h, e);
          }
        }}
      >
        <div className="host-name-line">
          {selecting && <span className="select-mark">{picked ? "☑" : "☐"}</span>}
          {local ? (
            <span title="Esta máquina">🖥</span>
          ) : (
            probed !== undefined && (
              <span
                className={`dot${probed ? " reachable" : ""}`}
                data-reach={probed ? "up" : "down"}
                title={probed ? "Porta do serviço alcançável" : "Sem resposta na porta — pode ser firewall/rota, não significa que está fora"}
              />
            )
          )}
          <span className="host-label">{h.label || h.address}</span>
          {local && <span className="badge-local">LOCAL</span>}
          {h.protocol === "telnet" && (
            <span className="badge-telnet" title="Telnet — sem criptografia (texto puro)">
              ⚠ telnet
            </span>
          )}
          {!selecting && (
            <span className="host-actions">
              <button
                className="icon-btn"
                title={fav ? "Remover dos favoritos" : "Favoritar (acesso rápido no menu)"}
                onClick={stop(() => api.toggleFavorite(h))}
              >
                {fav ? "★" : "☆"}
              </button>
              <button className="icon-btn" title="Túneis (port forwarding)" onClick={stop(() => setForwarding(h))}>
                ⇄
              </button>
              <button className="icon-btn" title="Editar" onClick={stop(() => setEditor({ host: h }))}>
                ✎
              </button>
              <button className="icon-btn" title="Excluir" onClick={stop(() => void deleteOne(h))}>
                🗑
              </button>
            </span>
          )}
        </div>
        <div className="muted small">{cardAddressLine(h)}</div>
        {Array.isArray(h.tag_ids) && h.tag_ids.length > 0 && (
          <div className="chip-row">
            {h.tag_ids.map((id) => (
              <TagChip key={id} label={tagsById.get(id)?.label || `#${id}`} />
            ))}
          </div>
        )}
      </div>
    );
  };

  return (
    <div className="view hosts-view">
      <div className="view-header">
        <h2>Hosts</h2>
        <input
          className="search"
          placeholder="Buscar por nome, IP, usuário, grupo ou tag…"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        {search.trim() !== "" && <span className="muted small search-count">{`${shown.length}/${hosts.length}`}</span>}
        <div className="view-actions">
          {hosts.length > 0 && (
            <button className="btn" onClick={() => (selecting ? endSelection() : setSelecting(true))}>
              {selecting ? "Cancelar" : "Selecionar"}
            </button>
          )}
          <button className="btn" onClick={() => setGroupsOpen(true)}>
            Grupos/Tags
          </button>
          <button className="btn primary" onClick={() => setEditor({ host: null })}>
            + Novo host
          </button>
        </div>
      </div>
      {tags.length > 0 && (
        <div className="chip-row tag-filter">
          <span className="muted small">Filtrar:</span>
          {tags.map((t) => (
            <TagChip
              key={t.id}
              label={t.label || `#${t.id}`}
              active={tagFilter.has(t.id)}
              onClick={() =>
                setTagFilter((f) => {
                  const n = new Set(f);
                  if (n.has(t.id)) n.delete(t.id);
                  else n.add(t.id);
                  return n;
                })
              }
            />
          ))}
        </div>
      )}
      {syncing && (
        <div className="banner info sync-banner">
          <span className="spinner" /> Sincronizando com a nuvem…
        </div>
      )}
      {syncError && <div className="banner warning">{`Sincronização falhou: ${syncError}`}</div>}
      {banner && (
        <div className={`banner pending-sync${banner.warning ? " warning" : ""}`} data-banner>
          {retrying ? (
            <span className="banner-busy">
              <span className="spinner" /> Sincronizando…
            </span>
          ) : (
            <span>{banner.text}</span>
          )}
          {banner.retry && (
            <button className="btn small" disabled={retrying} onClick={() => void retry()}>
              ↻ Tentar novamente
            </button>
          )}
        </div>
      )}
      {selecting && (
        <div className="bulk-bar">
          <span>{selectedText(sel.ids.size)}</span>
          <button
            className="btn small"
            disabled={shown.length === 0}
            onClick={() => setSel({ ids: new Set(shown.map((h) => h.id)), anchor: sel.anchor })}
          >
            {`Selecionar todos${filtering ? " (filtrados)" : ""}`}
          </button>
          <label className="inline-field">
            Mover para grupo:
            <select value="" disabled={sel.ids.size === 0} onChange={(e) => e.target.value && void bulkMove(e.target.value)}>
              <option value="">— escolher —</option>
              <option value="none">{NO_GROUP}</option>
              {groups.map((g) => (
                <option key={g.id} value={String(g.id)}>
                  {g.label}
                </option>
              ))}
            </select>
          </label>
          <button className="btn small danger" disabled={sel.ids.size === 0} onClick={() => void bulkDelete()}>
            Excluir
          </button>
        </div>
      )}
      <div className="view-body">
        {loading && <div className="muted">Carregando…</div>}
        {loadError !== null ? (
          <div className="error-line">{loadError}</div>
        ) : hosts.length === 0 ? (
          !loading &&
          !syncing && (
            <div className="empty-state">
              <div className="empty-icon">⊞</div>
              <div>Nenhum host cadastrado</div>
              <button className="btn primary" onClick={() => setEditor({ host: null })}>
                + Novo host
              </button>
            </div>
          )
        ) : shown.length === 0 ? (
          <div className="empty-state">
            <div className="empty-icon">🔍</div>
            <div>Nenhum host corresponde à busca</div>
          </div>
        ) : (
          grouped.map((g) => (
            <section key={g.title} className="host-group">
              <h4>{g.title}</h4>
              <div className="host-grid">{g.hosts.map(card)}</div>
            </section>
          ))
        )}
      </div>
      {editor && (
        <HostEditor
          host={editor.host}
          onCancel={() => {
            setEditor(null);
            void load();
          }}
          onSaved={(sync) => {
            setEditor(null);
            showSync(sync, "Salvo");
            void load();
          }}
        />
      )}
      {groupsOpen && (
        <GroupsTagsDialog
          onClose={() => {
            setGroupsOpen(false);
            void load();
          }}
        />
      )}
      {forwarding && <PortForwardDialog host={forwarding} onClose={() => setForwarding(null)} />}
    </div>
  );
}
