import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { getBridge } from "../bridge";
import { usePrefs } from "../PrefsProvider";
import { TerminalPane, type Sender } from "../term/TerminalPane";
import type { Call } from "../useAuth";
import { APP_VERSION } from "../version";
import { MANAGEMENT_VIEWS, viewTitle } from "../views/index";
import { HostPicker } from "./HostPicker";
import {
  Ids,
  MAX_PANES,
  closePane,
  closeQuestion,
  cycleTab,
  findLeaf,
  hostName,
  layout,
  leaves,
  localTerminalHost,
  moveTab,
  newTab,
  restoreSession,
  setMembership,
  setRatio,
  splitPane,
  tabLabel,
  toSession,
  type Dir,
  type Host,
  type Tab,
} from "./panes";
import {
  QUICK_ACCESS_KEY,
  dismissRecent,
  parseQuickAccess,
  quickLists,
  recordAccess,
  sameQuickAccess,
  syncDisplay,
  toggleFavorite,
  type QuickAccess,
} from "./quickAccess";

export const SAVE_DELAY_MS = 400;

/** What outlives a sign-in: the tabs, the selection and the restore mark (one page life). */
const pageLife: { ids: Ids; tabs: Tab[]; selected: string | null; restored: boolean } = {
  ids: new Ids(),
  tabs: [],
  selected: null,
  restored: false,
};

/** The operations a management view may use. */
export type ViewApi = {
  openHost: (h: Host) => void;
  syncQuickAccess: (hosts: Host[]) => void;
  favorites: number[];
  toggleFavorite: (h: Host) => void;
};

/** The set with `key` added when it was missing, removed when it was there. */
function toggled<T>(s: Set<T>, key: T): Set<T> {
  const n = new Set(s);
  if (n.has(key)) n.delete(key);
  else n.add(key);
  return n;
}

/** The set without `key` (the same set when `key` was not in it). */
function without<T>(s: Set<T>, key: T): Set<T> {
  if (!s.has(key)) return s;
  const n = new Set(s);
  n.delete(key);
  return n;
}

/** Whether the tabs are reopened at the next start: on unless the preference is false. */
async function restoreTabsOn(call: Call): Promise<boolean> {
  const s = await call<{ prefs?: { behavior?: { restore_tabs?: unknown } } }>("settings.get", {});
  return s?.prefs?.behavior?.restore_tabs !== false;
}

function loadQa(): QuickAccess {
  try {
    return parseQuickAccess(localStorage.getItem(QUICK_ACCESS_KEY));
  } catch {
    return parseQuickAccess(null);
  }
}

export type WorkspaceProps = {
  call: Call;
  isAdmin: boolean;
  renderView?: (view: string, api: ViewApi) => ReactNode;
  /** Registers the "+ Terminal local" opener of the top bar. */
  onLocalOpener?: (fn: () => void) => void;
};

/** Sidebar, tab strip, management views and the terminal tabs with their split panes. */
export function Workspace({ call, isAdmin, renderView, onLocalOpener }: WorkspaceProps) {
  const { prefs } = usePrefs();
  const ids = pageLife.ids;
  const [tabs, setTabs] = useState<Tab[]>(pageLife.tabs);
  const [selected, setSelected] = useState<string | null>(pageLife.selected);
  const [view, setView] = useState("hosts");
  const [restored, setRestored] = useState(pageLife.restored);
  const [pendingSplit, setPendingSplit] = useState<{ tabId: string; paneId: string; dir: Dir } | null>(null);
  const [armed, setArmed] = useState<Set<string>>(new Set());
  const [qa, setQa] = useState<QuickAccess>(loadQa);
  const [closeAsk, setCloseAsk] = useState<{ panes: number; restore: boolean } | null>(null);
  const [drag, setDrag] = useState<{ id: string; x: number; moved: boolean; over: string | null } | null>(null);
  const [renaming, setRenaming] = useState<{ tabId: string; text: string } | null>(null);
  const senders = useRef(new Map<string, Sender>());
  const tabsRef = useRef(tabs);
  tabsRef.current = tabs;
  const selectedRef = useRef(selected);
  selectedRef.current = selected;

  pageLife.tabs = tabs;
  pageLife.selected = selected;

  // Quick access: written only when an operation changed it.
  const updateQa = useCallback((fn: (q: QuickAccess) => QuickAccess) => {
    setQa((q) => {
      const n = fn(q);
      if (sameQuickAccess(n, q)) return q;
      try {
        localStorage.setItem(QUICK_ACCESS_KEY, JSON.stringify(n));
      } catch {
        /* storage unavailable */
      }
      return n;
    });
  }, []);

  const openHost = useCallback(
    (h: Host) => {
      updateQa((q) => recordAccess(q, h, Date.now()));
      const t = newTab(ids, h);
      setTabs((ts) => [...ts, t]);
      setSelected(t.tabId);
    },
    [ids, updateQa],
  );
  const openLocal = useCallback(() => openHost(localTerminalHost), [openHost]);
  useEffect(() => onLocalOpener?.(openLocal), [onLocalOpener, openLocal]);

  const updateTab = useCallback((tabId: string, fn: (t: Tab) => Tab | null) => {
    setTabs((ts) => {
      const out: Tab[] = [];
      for (const t of ts) {
        if (t.tabId !== tabId) out.push(t);
        else {
          const n = fn(t);
          if (n) out.push(n);
        }
      }
      return out;
    });
  }, []);

  const closeTab = useCallback((tabId: string) => {
    setTabs((ts) => ts.filter((t) => t.tabId !== tabId));
    setSelected((s) => (s === tabId ? null : s));
    setPendingSplit((p) => (p?.tabId === tabId ? null : p));
    setArmed((a) => without(a, tabId));
  }, []);

  const onClosePane = useCallback(
    (tabId: string, paneId: string) => {
      const tab = tabsRef.current.find((t) => t.tabId === tabId);
      if (!tab) return;
      const next = closePane(tab, paneId);
      if (!next) {
        closeTab(tabId);
        return;
      }
      updateTab(tabId, (t) => closePane(t, paneId));
      setPendingSplit((p) => (p?.paneId === paneId ? null : p));
      if (leaves(next.root).length < 2) setArmed((a) => without(a, tabId));
    },
    [closeTab, updateTab],
  );

  // Restore once per page life.
  useEffect(() => {
    if (pageLife.restored) return;
    let alive = true;
    (async () => {
      try {
        if (!(await restoreTabsOn(call)) || tabsRef.current.length) return;
        const reply = await call<{ session?: { tabs?: unknown[] } }>("settings.session_get", {});
        const session = reply?.session;
        if (!Array.isArray(session?.tabs) || !session.tabs.length) return;
        const hosts = await call<Host[]>("vault.list", { set_name: "host_set" });
        const r = restoreSession(session, Array.isArray(hosts) ? hosts : [], ids);
        if (r.tabs.length && alive && !tabsRef.current.length) {
          setTabs(r.tabs);
          setSelected(r.selected);
        }
      } catch {
        /* the page goes on without the saved layout */
      } finally {
        pageLife.restored = true;
        if (alive) setRestored(true);
      }
    })();
    return () => {
      alive = false;
    };
  }, [call, ids]);

  // Save 400 ms after the last change of the tabs or the selection.
  useEffect(() => {
    if (!restored) return;
    const timer = setTimeout(() => {
      call("settings.session_set", { session: toSession(tabs, selected) }).catch(() => undefined);
    }, SAVE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [call, restored, tabs, selected]);

  // Keyboard and desktop menu.
  const closeSelectedOrWindow = useCallback(() => {
    const s = selectedRef.current;
    if (s) closeTab(s);
    else void getBridge().closeWindow?.();
  }, [closeTab]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey && (e.key === "W" || e.key === "w")) {
        e.preventDefault();
        e.stopPropagation();
        closeSelectedOrWindow();
      } else if (e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey && (e.key === "T" || e.key === "t")) {
        e.preventDefault();
        e.stopPropagation();
        openLocal();
      } else if (e.ctrlKey && e.key === "Tab") {
        if (!tabsRef.current.length) return;
        e.preventDefault();
        e.stopPropagation();
        setSelected(cycleTab(tabsRef.current, selectedRef.current, e.shiftKey ? -1 : 1));
      }
    };
    window.addEventListener("keydown", onKey, true);
    const un: Promise<() => void>[] = [
      getBridge().listen("menu-close-tab", closeSelectedOrWindow),
      getBridge().listen("menu-new-tab", openLocal),
    ];
    return () => {
      window.removeEventListener("keydown", onKey, true);
      for (const u of un) void u.then((f) => f()).catch(() => undefined);
    };
  }, [closeSelectedOrWindow, openLocal]);

  // Window close: ask while terminals are open.
  useEffect(() => {
    const b = getBridge();
    if (!b.onCloseRequested) return;
    const un = b.onCloseRequested(async (ev) => {
      const ts = tabsRef.current;
      if (!ts.length) return;
      ev.preventDefault();
      let restore = true;
      try {
        restore = await restoreTabsOn(call);
      } catch {
        /* counts as on */
      }
      setCloseAsk({ panes: ts.reduce((n, t) => n + leaves(t.root).length, 0), restore });
    });
    return () => void un.then((f) => f()).catch(() => undefined);
  }, [call]);

  const selTab = tabs.find((t) => t.tabId === selected) ?? null;
  const { favorites, recents } = quickLists(qa, Date.now());

  const pick = (h: Host) => {
    const ps = pendingSplit;
    setPendingSplit(null);
    if (!ps) return;
    updateTab(ps.tabId, (t) => splitPane(t, ps.paneId, ps.dir, h, ids) ?? t);
  };

  const broadcastInput = (tab: Tab) => (paneId: string, data: string) => {
    for (const l of leaves(tab.root)) if (l.broadcast && l.id !== paneId) senders.current.get(l.id)?.(data);
  };

  const qaEntry = (h: Host, recent: boolean) => {
    const fav = qa.favorites.includes(h.id);
    return (
      <div
        key={`${recent ? "r" : "f"}${h.id}`}
        className="item qa-entry"
        title={`${h.username ? `${h.username}@` : ""}${h.address || h.label || ""}`}
        onClick={() => openHost(h)}
      >
        <span className="dot" />
        <span>{hostName(h)}</span>
        {typeof h.group === "string" && h.group && <span className="muted small">{h.group}</span>}
        <span className="qa-actions">
          <button
            className="link"
            title={fav ? "Remover dos favoritos" : "Favoritar"}
            onClick={(e) => {
              e.stopPropagation();
              updateQa((q) => toggleFavorite(q, h));
            }}
          >
            {fav ? "★" : "☆"}
          </button>
          {recent && (
            <button
              className="link"
              title="Remover dos recentes"
              onClick={(e) => {
                e.stopPropagation();
                updateQa((q) => dismissRecent(q, h.id));
              }}
            >
              ×
            </button>
          )}
        </span>
      </div>
    );
  };

  const sideItem = (id: string, icon: string, name: string) => (
    <div
      key={id}
      className={`item${selected === null && view === id ? " active" : ""}`}
      onClick={() => {
        setView(id);
        setSelected(null);
      }}
    >
      <span>{icon}</span>
      <span>{name}</span>
    </div>
  );

  const viewApi: ViewApi = {
    openHost,
    syncQuickAccess: (hosts) => updateQa((q) => syncDisplay(q, hosts)),
    favorites: qa.favorites,
    toggleFavorite: (h) => updateQa((q) => toggleFavorite(q, h)),
  };

  const members = selTab ? leaves(selTab.root).filter((l) => l.broadcast).length : 0;
  const selArmed = !!selTab && armed.has(selTab.tabId);

  return (
    <div className="main-area">
      <div className="sidebar">
        {MANAGEMENT_VIEWS.filter((v) => !v.footer).map((v) => sideItem(v.id, v.icon, v.title))}
        {favorites.length > 0 && (
          <div className="qa-group">
            <div className="muted small">★ Favoritos</div>
            {favorites.map((h) => qaEntry(h, false))}
          </div>
        )}
        {recents.length > 0 && (
          <div className="qa-group">
            <div className="muted small">↻ Recentes</div>
            {recents.map((h) => qaEntry(h, true))}
          </div>
        )}
        <div className="muted small version-line">v{APP_VERSION}</div>
        <hr />
        {MANAGEMENT_VIEWS.filter((v) => v.footer && (isAdmin || !v.adminOnly)).map((v) => sideItem(v.id, v.icon, v.title))}
      </div>
      <div className="content">
        {tabs.length > 0 && (
          <div className="tab-strip">
            <div className={`tab${selected === null ? " active" : ""}`} onClick={() => setSelected(null)}>
              {viewTitle(view)}
            </div>
            {tabs.map((t) => (
              <div
                key={t.tabId}
                data-tab={t.tabId}
                className={`tab${selected === t.tabId ? " active" : ""}${drag?.moved && drag.id === t.tabId ? " dragging" : ""}${drag?.moved && drag.over === t.tabId && drag.id !== t.tabId ? " drop-target" : ""}`}
                onClick={() => setSelected(t.tabId)}
                onPointerDown={(e) => e.button === 0 && setDrag({ id: t.tabId, x: e.clientX, moved: false, over: null })}
                onPointerMove={(e) => drag && Math.abs(e.clientX - drag.x) >= 5 && !drag.moved && setDrag({ ...drag, moved: true })}
                onPointerEnter={() => drag?.moved && setDrag({ ...drag, over: t.tabId })}
                onPointerUp={() => {
                  if (drag?.moved && drag.over) setTabs((ts) => moveTab(ts, drag.id, drag.over!));
                  setDrag(null);
                }}
              >
                {renaming?.tabId === t.tabId ? (
                  <input
                    autoFocus
                    value={renaming.text}
                    onChange={(e) => setRenaming({ tabId: t.tabId, text: e.target.value })}
                    onBlur={() => {
                      const text = renaming.text.trim();
                      updateTab(t.tabId, (x) => ({ ...x, title: text || undefined }));
                      setRenaming(null);
                    }}
                    onKeyDown={(e) => {
                      if (e.key === "Enter") (e.target as HTMLInputElement).blur();
                      else if (e.key === "Escape") setRenaming(null);
                    }}
                  />
                ) : (
                  <span title="Duplo-clique para renomear" onDoubleClick={() => setRenaming({ tabId: t.tabId, text: t.title ?? "" })}>
                    {tabLabel(t)}
                  </span>
                )}
                <span
                  className="tab-close"
                  onClick={(e) => {
                    e.stopPropagation();
                    closeTab(t.tabId);
                  }}
                >
                  ×
                </span>
              </div>
            ))}
            {selTab && leaves(selTab.root).length >= 2 && (
              <div className="broadcast-controls">
                <button
                  className={`btn small${selArmed ? " broadcast-on" : ""}`}
                  title="Armar/desarmar o broadcast de teclado para os painéis marcados (§5)"
                  onClick={() => setArmed((a) => toggled(a, selTab.tabId))}
                >
                  {`⇉ Broadcast${selArmed ? ` · ${members}` : ""}`}
                </button>
                <button className="link" title="Marcar todos os painéis" onClick={() => updateTab(selTab.tabId, (t) => setMembership(t, () => true))}>
                  marcar todos
                </button>
                {members > 0 && (
                  <button className="link" title="Limpar seleção" onClick={() => updateTab(selTab.tabId, (t) => setMembership(t, () => false))}>
                    limpar
                  </button>
                )}
              </div>
            )}
          </div>
        )}
        {selArmed && (
          <div className={`broadcast-banner${members === 0 ? " empty" : ""}`}>
            {"⇉ BROADCAST LIGADO — " +
              (members === 0
                ? "nenhum painel marcado: o teclado não é espelhado (marque os painéis)"
                : `o teclado é espelhado para ${members} painel(is) marcado(s)`)}
          </div>
        )}
        <div className="view-area" style={{ display: selected === null ? "flex" : "none", flex: 1, minHeight: 0 }}>
          {renderView?.(view, viewApi)}
        </div>
        {tabs.map((t) => (
          <TabPanes
            key={t.tabId}
            tab={t}
            call={call}
            visible={t.tabId === selected}
            armed={armed.has(t.tabId)}
            senders={senders.current}
            onFocus={(paneId) => updateTab(t.tabId, (x) => (x.activePaneId === paneId ? x : { ...x, activePaneId: paneId }))}
            onRatio={(splitId, v) => updateTab(t.tabId, (x) => setRatio(x, splitId, v))}
            onSplit={(paneId, dir) => leaves(t.root).length < MAX_PANES && setPendingSplit({ tabId: t.tabId, paneId, dir })}
            onClosePane={(paneId) => onClosePane(t.tabId, paneId)}
            onToggleMember={(paneId) => updateTab(t.tabId, (x) => setMembership(x, (l) => (l.id === paneId ? !l.broadcast : !!l.broadcast)))}
            onBroadcastInput={broadcastInput(t)}
          />
        ))}
      </div>
      {pendingSplit && (
        <HostPicker
          call={call}
          sameHost={(() => {
            const tab = tabs.find((t) => t.tabId === pendingSplit.tabId);
            const leaf = tab ? findLeaf(tab.root, pendingSplit.paneId) : null;
            return leaf ? leaf.host : null;
          })()}
          onPick={pick}
          onCancel={() => setPendingSplit(null)}
        />
      )}
      {closeAsk && (
        <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && setCloseAsk(null)}>
          <div className="modal">
            <h3>Fechar o Quorvane?</h3>
            <p>{closeQuestion(closeAsk.panes, closeAsk.restore)}</p>
            <div className="row-buttons">
              <button className="btn" onClick={() => setCloseAsk(null)}>
                Cancelar
              </button>
              <button className="btn danger" onClick={() => void getBridge().destroyWindow?.()}>
                Fechar mesmo assim
              </button>
            </div>
          </div>
        </div>
      )}
      <span hidden data-prefs-theme={prefs.appearance.theme} />
    </div>
  );
}

type TabPanesProps = {
  tab: Tab;
  call: Call;
  visible: boolean;
  armed: boolean;
  senders: Map<string, Sender>;
  onFocus: (paneId: string) => void;
  onRatio: (splitId: string, v: number) => void;
  onSplit: (paneId: string, dir: Dir) => void;
  onClosePane: (paneId: string) => void;
  onToggleMember: (paneId: string) => void;
  onBroadcastInput: (paneId: string, data: string) => void;
};

const pct = (v: number) => `${v * 100}%`;

/** One tab's panes, absolutely placed after its split tree, with the split handles. */
function TabPanes(p: TabPanesProps) {
  const area = useRef<HTMLDivElement | null>(null);
  const { slots, resizers } = layout(p.tab.root);
  const n = slots.length;

  const startDrag = (splitId: string, dir: Dir, rect: { x: number; y: number; w: number; h: number }) => (e: React.PointerEvent) => {
    e.preventDefault();
    const el = area.current;
    if (!el) return;
    const box = el.getBoundingClientRect();
    const prevCursor = document.body.style.cursor;
    const prevSelect = document.body.style.userSelect;
    document.body.style.cursor = dir === "row" ? "col-resize" : "row-resize";
    document.body.style.userSelect = "none";
    const move = (ev: PointerEvent) => {
      const v =
        dir === "row"
          ? (ev.clientX - box.left - rect.x * box.width) / (rect.w * box.width)
          : (ev.clientY - box.top - rect.y * box.height) / (rect.h * box.height);
      p.onRatio(splitId, v);
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      document.body.style.cursor = prevCursor;
      document.body.style.userSelect = prevSelect;
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  return (
    <div className="pane-area" data-tab-area={p.tab.tabId} ref={area} style={{ display: p.visible ? "block" : "none" }}>
      {slots.map(({ leaf, rect }) => (
        <div
          key={leaf.id}
          className="pane-slot"
          style={{ left: pct(rect.x), top: pct(rect.y), width: pct(rect.w), height: pct(rect.h) }}
        >
          <TerminalPane
            paneId={leaf.id}
            host={leaf.host}
            call={p.call}
            visible={p.visible}
            focused={p.visible && p.tab.activePaneId === leaf.id}
            broadcasting={p.armed}
            member={!!leaf.broadcast}
            multi={n >= 2}
            canSplit={n < MAX_PANES}
            onSender={(id, fn) => (fn ? p.senders.set(id, fn) : p.senders.delete(id))}
            onBroadcastInput={p.onBroadcastInput}
            onFocus={p.onFocus}
            onSplit={p.onSplit}
            onClose={p.onClosePane}
            onToggleMember={p.onToggleMember}
          />
        </div>
      ))}
      {resizers.map(({ split, rect }) => {
        const style =
          split.dir === "row"
            ? { left: `calc(${pct(rect.x + rect.w * split.ratio)} - 3px)`, top: pct(rect.y), height: pct(rect.h) }
            : { top: `calc(${pct(rect.y + rect.h * split.ratio)} - 3px)`, left: pct(rect.x), width: pct(rect.w) };
        return (
          <div
            key={split.id}
            className={`split-handle ${split.dir}`}
            style={style}
            onPointerDown={startDrag(split.id, split.dir, rect)}
          />
        );
      })}
    </div>
  );
}
