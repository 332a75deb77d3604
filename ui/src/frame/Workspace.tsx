// The main frame below the top bar: the sidebar, the tab strip, the management views and the
// terminal tabs with their split panes; it owns the tabs and their selection.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { getBridge } from "../bridge";
import { usePrefs } from "../PrefsProvider";
import type { Reader, Sender } from "../term/TerminalPane";
import type { Call } from "../useAuth";
import { AgentPanel, type AgentPanelProps } from "../views/agent/AgentPanel";
import type { LiveSession, ViewApi } from "../views/api";
import { viewTitle } from "../views/index";
import { DOCK_START_SHARE, GENERAL_SCOPE, activeHostLabel, chatScope, dockShare, threadOf } from "./chat";
import { HostPicker } from "../views/hosts/HostPicker";
import { MacroDialog } from "./MacroDialog";
import {
  Ids,
  MAX_PANES,
  closePane,
  closeQuestion,
  cycleTab,
  findLeaf,
  leaves,
  localTerminalHost,
  moveTab,
  newTab,
  setMembership,
  setRatio,
  splitPane,
  type Tab,
} from "./panes";
import { Sidebar } from "./Sidebar";
import { TabPanes } from "./TabPanes";
import { TabStrip } from "./TabStrip";
import { useFrameKeys } from "./useFrameKeys";
import { useLayoutPersistence } from "./useLayoutPersistence";
import { followDrag } from "./drag";
import { useChatThreads } from "./useChatThreads";
import { useQuickAccess } from "./useQuickAccess";
import { hostName, type Dir, type Host } from "../model/host";

/** What outlives a sign-in: the tabs and the selection (one page life). */
const pageLife: { ids: Ids; tabs: Tab[]; selected: string | null } = { ids: new Ids(), tabs: [], selected: null };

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

export type WorkspaceProps = {
  call: Call;
  isAdmin: boolean;
  /** The signed-in user's e-mail. */
  username?: string;
  renderView?: (view: string, api: ViewApi) => ReactNode;
  /** Registers the "+ Terminal local" opener of the top bar. */
  onLocalOpener?: (fn: () => void) => void;
  /** The chat dock is switched on ("💬 Chat"); it shows while a terminal tab is selected. */
  chatOpen?: boolean;
};

export function Workspace({ call, isAdmin, username = "", renderView, onLocalOpener, chatOpen = false }: WorkspaceProps) {
  const { reload } = usePrefs();
  const ids = pageLife.ids;
  const [tabs, setTabs] = useState<Tab[]>(pageLife.tabs);
  const [selected, setSelected] = useState<string | null>(pageLife.selected);
  const [view, setView] = useState("hosts");
  const [pendingSplit, setPendingSplit] = useState<{ tabId: string; paneId: string; dir: Dir } | null>(null);
  const [armed, setArmed] = useState<Set<string>>(new Set());
  const [closeAsk, setCloseAsk] = useState<{ panes: number; restore: boolean } | null>(null);
  const [sessions, setSessions] = useState<LiveSession[]>([]);
  const quick = useQuickAccess();
  const senders = useRef(new Map<string, Sender>());
  const readers = useRef(new Map<string, Reader>());
  const [readTabs, setReadTabs] = useState<Set<string>>(new Set());
  const [share, setShare] = useState(DOCK_START_SHARE);
  const [macroTab, setMacroTab] = useState<string | null>(null);
  const [provider, setProvider] = useState("");
  const chat = useChatThreads(call);
  const body = useRef<HTMLDivElement | null>(null);
  const tabsRef = useRef(tabs);
  tabsRef.current = tabs;
  const selectedRef = useRef(selected);
  selectedRef.current = selected;

  pageLife.tabs = tabs;
  pageLife.selected = selected;

  useLayoutPersistence({
    call,
    ids,
    tabs,
    selected,
    currentTabs: tabsRef,
    onRestored: (restored, sel) => {
      setTabs(restored);
      setSelected(sel);
    },
  });

  const { record } = quick;
  const openHost = useCallback(
    (h: Host) => {
      record(h);
      const t = newTab(ids, h);
      setTabs((ts) => [...ts, t]);
      setSelected(t.tabId);
    },
    [ids, record],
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
    setReadTabs((r) => without(r, tabId));
    setMacroTab((m) => (m === tabId ? null : m));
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

  useFrameKeys({
    closeTabOrWindow: () => {
      const s = selectedRef.current;
      if (s) closeTab(s);
      else void getBridge().closeWindow?.();
    },
    openLocal,
    cycle: (step) => {
      if (!tabsRef.current.length) return false;
      setSelected(cycleTab(tabsRef.current, selectedRef.current, step));
      return true;
    },
  });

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
        restore = (await reload()).behavior?.restore_tabs !== false;
      } catch {
        /* counts as on */
      }
      setCloseAsk({ panes: ts.reduce((n, t) => n + leaves(t.root).length, 0), restore });
    });
    return () => void un.then((f) => f()).catch(() => undefined);
  }, [reload]);

  const selTab = tabs.find((t) => t.tabId === selected) ?? null;
  const members = selTab ? leaves(selTab.root).filter((l) => l.broadcast).length : 0;
  const selArmed = !!selTab && armed.has(selTab.tabId);

  const pick = (h: Host) => {
    const ps = pendingSplit;
    setPendingSplit(null);
    if (!ps) return;
    updateTab(ps.tabId, (t) => splitPane(t, ps.paneId, ps.dir, h, ids) ?? t);
  };

  const broadcastInput = (tab: Tab) => (paneId: string, data: string) => {
    for (const l of leaves(tab.root)) if (l.broadcast && l.id !== paneId) senders.current.get(l.id)?.(data);
  };

  const onSession = useCallback((paneId: string, sessionId: string | null, host: Host) => {
    setSessions((ss) => {
      const rest = ss.filter((s) => s.paneId !== paneId);
      return sessionId ? [...rest, { paneId, sessionId, hostLabel: hostName(host) }] : rest;
    });
  }, []);

  // The assistant: the scope follows the selection; the dock, shown only beside a selected terminal
  // tab, reads that tab's active pane when the tab allows it.
  const panelFor = (scope: string): Omit<AgentPanelProps, "readSource" | "canEnableRead" | "onEnableRead" | "hostLabel"> => ({
    call,
    scope,
    thread: threadOf(chat.threads, scope),
    update: chat.update,
    selected: provider,
    setSelected: setProvider,
    readers: readers.current,
    onNewChat: () => chat.clear(scope),
  });
  const generalChat: AgentPanelProps = {
    ...panelFor(GENERAL_SCOPE),
    readSource: null,
    canEnableRead: false,
    hostLabel: null,
  };
  const dockLeaf = selTab ? findLeaf(selTab.root, selTab.activePaneId) : null;
  const dockReads = !!selTab && readTabs.has(selTab.tabId);
  const dockChat: AgentPanelProps = {
    ...panelFor(chatScope(selTab)),
    readSource: dockReads && dockLeaf ? { paneId: dockLeaf.id, hostLabel: hostName(dockLeaf.host) || "terminal" } : null,
    canEnableRead: !!selTab && !readTabs.has(selTab.tabId),
    onEnableRead: () => selTab && setReadTabs((r) => new Set(r).add(selTab.tabId)),
    hostLabel: activeHostLabel(selTab, "host"),
  };
  const showDock = chatOpen && selTab !== null;

  const startDockDrag = (e: React.PointerEvent) => {
    e.preventDefault();
    const el = body.current;
    if (!el) return;
    const box = el.getBoundingClientRect();
    followDrag("col-resize", (ev) => {
      const v = dockShare(box.right, ev.clientX, box.width);
      if (v !== null) setShare(v);
    });
  };

  const macro = tabs.find((t) => t.tabId === macroTab) ?? null;

  const viewApi: ViewApi = {
    openHost,
    syncQuickAccess: quick.sync,
    isFavorite: quick.isFavorite,
    toggleFavorite: quick.toggleFavorite,
    sessions,
    currentEmail: username,
    generalChat,
  };

  return (
    <div className="main-area">
      <Sidebar
        view={view}
        managementSelected={selected === null}
        isAdmin={isAdmin}
        quick={quick}
        onView={(v) => {
          setView(v);
          setSelected(null);
        }}
        onOpenHost={openHost}
      />
      <div className="content">
        {tabs.length > 0 && (
          <TabStrip
            tabs={tabs}
            selected={selected}
            managementLabel={viewTitle(view)}
            onSelect={setSelected}
            onClose={closeTab}
            onMove={(from, to) => setTabs((ts) => moveTab(ts, from, to))}
            onRename={(tabId, title) => updateTab(tabId, (x) => ({ ...x, title }))}
            armed={selArmed}
            onToggleArmed={() => selTab && setArmed((a) => toggled(a, selTab.tabId))}
            onMarkAll={() => selTab && updateTab(selTab.tabId, (t) => setMembership(t, () => true))}
            onClearMarks={() => selTab && updateTab(selTab.tabId, (t) => setMembership(t, () => false))}
            onMacro={() => selTab && setMacroTab(selTab.tabId)}
          />
        )}
        {selArmed && (
          <div className={`broadcast-banner${members === 0 ? " empty" : ""}`}>
            {"⇉ BROADCAST LIGADO — " +
              (members === 0
                ? "nenhum painel marcado: o teclado não é espelhado (marque os painéis)"
                : `o teclado é espelhado para ${members} painel(is) marcado(s)`)}
          </div>
        )}
        <div className="content-body" ref={body}>
        <div className="content-main">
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
            readers={readers.current}
            agentRead={readTabs.has(t.tabId)}
            onToggleRead={() => setReadTabs((r) => toggled(r, t.tabId))}
            onFocus={(paneId) => updateTab(t.tabId, (x) => (x.activePaneId === paneId ? x : { ...x, activePaneId: paneId }))}
            onRatio={(splitId, v) => updateTab(t.tabId, (x) => setRatio(x, splitId, v))}
            onSplit={(paneId, dir) => leaves(t.root).length < MAX_PANES && setPendingSplit({ tabId: t.tabId, paneId, dir })}
            onClosePane={(paneId) => onClosePane(t.tabId, paneId)}
            onToggleMember={(paneId) => updateTab(t.tabId, (x) => setMembership(x, (l) => (l.id === paneId ? !l.broadcast : !!l.broadcast)))}
            onBroadcastInput={broadcastInput(t)}
            onSession={onSession}
          />
        ))}
        </div>
        {showDock && (
          <>
            <div className="chat-handle" title="Arrastar para redimensionar" onPointerDown={startDockDrag} />
            <div className="chat-dock" style={{ width: `${share * 100}%` }}>
              <AgentPanel {...dockChat} />
            </div>
          </>
        )}
        </div>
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
      {macro && (
        <MacroDialog call={call} panes={leaves(macro.root)} senders={senders.current} onClose={() => setMacroTab(null)} />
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
    </div>
  );
}
