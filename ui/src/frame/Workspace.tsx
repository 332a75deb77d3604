// The main frame below the top bar: the sidebar, the tab strip, the management views and the
// terminal tabs with their split panes; it owns the tabs and their selection.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { getBridge } from "../bridge";
import { toggled } from "../sets";
import type { Sender, Reader } from "../term/TerminalPane";
import type { Call } from "../useAuth";
import type { LiveSession, ViewApi } from "../views/api";
import { HostPicker } from "../views/hosts/HostPicker";
import { viewTitle } from "../views/index";
import { hostName, type Host } from "../model/host";
import { DOCK_START_SHARE } from "./chat";
import { ChatDock, chatPanels } from "./ChatDock";
import { CloseDialog, useCloseAsk } from "./CloseAsk";
import { MacroDialog } from "./MacroDialog";
import { MAX_PANES, cycleTab, leaves, localTerminalHost, moveTab, setMembership, setRatio, type Tab } from "./panes";
import { Sidebar } from "./Sidebar";
import { TabPanes } from "./TabPanes";
import { BroadcastBanner, TabStrip } from "./TabStrip";
import { useChatThreads } from "./useChatThreads";
import { useFrameKeys } from "./useFrameKeys";
import { useQuickAccess } from "./useQuickAccess";
import { useTabs } from "./useTabs";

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
  const [view, setView] = useState("hosts");
  const [sessions, setSessions] = useState<LiveSession[]>([]);
  const quick = useQuickAccess();
  const senders = useRef(new Map<string, Sender>());
  const readers = useRef(new Map<string, Reader>());
  const [share, setShare] = useState(DOCK_START_SHARE);
  const [provider, setProvider] = useState("");
  const chat = useChatThreads(call);
  const body = useRef<HTMLDivElement | null>(null);
  const tb = useTabs(call, quick.record);
  const { tabs, selected, setSelected, pendingSplit, setPendingSplit, armed, readTabs, updateTab, closeTab, openHost } = tb;

  const openLocal = useCallback(() => openHost(localTerminalHost), [openHost]);
  useEffect(() => onLocalOpener?.(openLocal), [onLocalOpener, openLocal]);

  useFrameKeys({
    closeTabOrWindow: () => {
      const s = tb.selectedRef.current;
      if (s) closeTab(s);
      else void getBridge().closeWindow?.();
    },
    openLocal,
    cycle: (step) => {
      if (!tb.tabsRef.current.length) return false;
      setSelected(cycleTab(tb.tabsRef.current, tb.selectedRef.current, step));
      return true;
    },
  });
  const close = useCloseAsk(tb.tabsRef);

  const selTab = tabs.find((x) => x.tabId === selected) ?? null;
  const members = selTab ? leaves(selTab.root).filter((l) => l.broadcast).length : 0;
  const selArmed = !!selTab && armed.has(selTab.tabId);

  const broadcastInput = (tab: Tab) => (paneId: string, data: string) => {
    for (const l of leaves(tab.root)) if (l.broadcast && l.id !== paneId) senders.current.get(l.id)?.(data);
  };

  const onSession = useCallback((paneId: string, sessionId: string | null, host: Host) => {
    setSessions((ss) => {
      const rest = ss.filter((s) => s.paneId !== paneId);
      return sessionId ? [...rest, { paneId, sessionId, hostLabel: hostName(host) }] : rest;
    });
  }, []);

  // The assistant: the scope follows the selection; the dock shows only beside a selected terminal tab.
  const panels = chatPanels({
    call,
    chat,
    provider,
    setProvider,
    readers: readers.current,
    selTab,
    readTabs,
    onEnableRead: (tabId) => tb.setReadTabs((r) => new Set(r).add(tabId)),
  });
  const showDock = chatOpen && selTab !== null;
  const macro = tabs.find((x) => x.tabId === tb.macroTab) ?? null;

  const viewApi: ViewApi = {
    openHost,
    syncQuickAccess: quick.sync,
    isFavorite: quick.isFavorite,
    toggleFavorite: quick.toggleFavorite,
    sessions,
    currentEmail: username,
    generalChat: panels.general,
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
            onMove={(from, to) => tb.setTabs((ts) => moveTab(ts, from, to))}
            onRename={(tabId, title) => updateTab(tabId, (x) => ({ ...x, title }))}
            armed={selArmed}
            onToggleArmed={() => selTab && tb.setArmed((a) => toggled(a, selTab.tabId))}
            onMarkAll={() => selTab && updateTab(selTab.tabId, (t) => setMembership(t, () => true))}
            onClearMarks={() => selTab && updateTab(selTab.tabId, (t) => setMembership(t, () => false))}
            onMacro={() => selTab && tb.setMacroTab(selTab.tabId)}
          />
        )}
        {selArmed && <BroadcastBanner members={members} />}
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
            onToggleRead={() => tb.setReadTabs((r) => toggled(r, t.tabId))}
            onFocus={(paneId) => updateTab(t.tabId, (x) => (x.activePaneId === paneId ? x : { ...x, activePaneId: paneId }))}
            onRatio={(splitId, v) => updateTab(t.tabId, (x) => setRatio(x, splitId, v))}
            onSplit={(paneId, dir) => leaves(t.root).length < MAX_PANES && setPendingSplit({ tabId: t.tabId, paneId, dir })}
            onClosePane={(paneId) => tb.closePaneOf(t.tabId, paneId)}
            onToggleMember={(paneId) => updateTab(t.tabId, (x) => setMembership(x, (l) => (l.id === paneId ? !l.broadcast : !!l.broadcast)))}
            onBroadcastInput={broadcastInput(t)}
            onSession={onSession}
          />
        ))}
        </div>
        {showDock && <ChatDock panel={panels.dock} share={share} onShare={setShare} body={body} />}
        </div>
      </div>
      {pendingSplit && (
        <HostPicker
          call={call}
          sameHost={tb.splitHost}
          onPick={tb.splitWith}
          onCancel={() => setPendingSplit(null)}
        />
      )}
      {macro && (
        <MacroDialog call={call} panes={leaves(macro.root)} senders={senders.current} onClose={() => tb.setMacroTab(null)} />
      )}
      {close.ask && <CloseDialog ask={close.ask} onCancel={close.dismiss} />}
    </div>
  );
}
