import { useMemo, useState, type KeyboardEvent, type MouseEvent } from "react";
import type { HostRecord } from "../../model/records";
import type { ViewApi } from "../api";
import { toggled } from "../../sets";
import { PortForwardDialog } from "./forwarding/PortForwardDialog";
import { GroupsTagsDialog } from "./groups/GroupsTagsDialog";
import { TagChip } from "../parts";
import { BulkBar } from "./BulkBar";
import { HostCard } from "./HostCard";
import { HostEditor } from "./HostEditor";
import { clickSelect, displayOrder, filterHosts, groupHosts, type Selection } from "./logic";
import { SyncBanners } from "./SyncBanners";
import { useHostRecords, useReachability } from "./useHostRecords";

const NO_SELECTION: Selection = { ids: new Set(), anchor: null };

/** The saved hosts: grouped, searchable, with reachability, favourites and bulk actions. */
export function HostsView({ api }: { api: ViewApi }) {
  const rec = useHostRecords(api.syncQuickAccess);
  const { hosts, tags, groups, loading, syncing, load, setBanner } = rec;
  const reach = useReachability(hosts);
  const [search, setSearch] = useState("");
  const [tagFilter, setTagFilter] = useState<Set<number>>(new Set());
  const [selecting, setSelecting] = useState(false);
  const [sel, setSel] = useState<Selection>(NO_SELECTION);
  const [editor, setEditor] = useState<{ host: HostRecord | null } | null>(null);
  const [groupsOpen, setGroupsOpen] = useState(false);
  const [forwarding, setForwarding] = useState<HostRecord | null>(null);

  const shown = useMemo(() => filterHosts(hosts, search, tagFilter, tags), [hosts, search, tagFilter, tags]);
  const grouped = useMemo(() => groupHosts(shown), [shown]);
  const order = useMemo(() => displayOrder(grouped), [grouped]);
  const tagsById = useMemo(() => new Map(tags.map((t) => [t.id, t])), [tags]);
  const filtering = search.trim() !== "" || tagFilter.size > 0;

  const endSelection = () => {
    setSelecting(false);
    setSel(NO_SELECTION);
  };

  const onCard = (h: HostRecord, e: MouseEvent | KeyboardEvent) => {
    if (selecting) setSel((s) => clickSelect(s, h.id, e.shiftKey, order));
    else api.openHost(h);
  };

  const newHost = (
    <button className="btn primary" onClick={() => setEditor({ host: null })}>
      + Novo host
    </button>
  );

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
          {newHost}
        </div>
      </div>
      {tags.length > 0 && (
        <div className="chip-row tag-filter">
          <span className="muted small">Filtrar:</span>
          {tags.map((t) => (
            <TagChip key={t.id} label={t.label || `#${t.id}`} active={tagFilter.has(t.id)} onClick={() => setTagFilter((f) => toggled(f, t.id))} />
          ))}
        </div>
      )}
      <SyncBanners syncing={syncing} syncError={rec.syncError} banner={rec.banner} retrying={rec.retrying} onRetry={() => void rec.retry()} />
      {selecting && (
        <BulkBar
          sel={sel}
          shown={shown}
          filtering={filtering}
          groups={groups}
          onSelect={setSel}
          onDone={(banner) => {
            setBanner(banner);
            endSelection();
            void load();
          }}
        />
      )}
      <div className="view-body">
        {loading && <div className="muted">Carregando…</div>}
        {rec.loadError !== null ? (
          <div className="error-line">{rec.loadError}</div>
        ) : hosts.length === 0 ? (
          !loading &&
          !syncing && (
            <div className="empty-state">
              <div className="empty-icon">⊞</div>
              <div>Nenhum host cadastrado</div>
              {newHost}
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
              <div className="host-grid">
                {g.hosts.map((h) => (
                  <HostCard
                    key={h.id}
                    host={h}
                    tagsById={tagsById}
                    selecting={selecting}
                    picked={sel.ids.has(h.id)}
                    probed={reach.get(h.id)}
                    favorite={api.isFavorite(h.id)}
                    onActivate={(e) => onCard(h, e)}
                    onToggleFavorite={() => api.toggleFavorite(h)}
                    onForwarding={() => setForwarding(h)}
                    onEdit={() => setEditor({ host: h })}
                    onDelete={() => void rec.deleteHost(h)}
                  />
                ))}
              </div>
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
            rec.showSync(sync, "Salvo");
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
