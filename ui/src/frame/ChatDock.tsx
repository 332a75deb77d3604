// The assistant beside the terminals: the chat panels of the general scope (the "Agente" view) and
// of the selected tab (the dock, which reads that tab's active pane once the tab allows it), and the
// dock with its drag handle.
import type { RefObject } from "react";
import { hostName } from "../model/host";
import type { Reader } from "../term/TerminalPane";
import type { Call } from "../useAuth";
import { AgentPanel, type AgentPanelProps } from "../views/agent/AgentPanel";
import { GENERAL_SCOPE, activeHostLabel, chatScope, dockShare, threadOf } from "./chat";
import { followDrag } from "./drag";
import { findLeaf, type Tab } from "./panes";
import type { ChatThreads } from "./useChatThreads";

export type ChatPanelsInput = {
  call: Call;
  chat: ChatThreads;
  /** The provider chosen in any panel (one choice for all scopes). */
  provider: string;
  setProvider: (name: string) => void;
  readers: Map<string, Reader>;
  selTab: Tab | null;
  /** The tabs whose active pane the assistant may read. */
  readTabs: Set<string>;
  onEnableRead: (tabId: string) => void;
};

/** The general panel and the selected tab's dock panel. */
export function chatPanels(p: ChatPanelsInput): { general: AgentPanelProps; dock: AgentPanelProps } {
  const panelFor = (scope: string) => ({
    call: p.call,
    scope,
    thread: threadOf(p.chat.threads, scope),
    update: p.chat.update,
    selected: p.provider,
    setSelected: p.setProvider,
    readers: p.readers,
    onNewChat: () => p.chat.clear(scope),
  });
  const tab = p.selTab;
  const leaf = tab ? findLeaf(tab.root, tab.activePaneId) : null;
  const reads = !!tab && p.readTabs.has(tab.tabId);
  return {
    general: { ...panelFor(GENERAL_SCOPE), readSource: null, canEnableRead: false, hostLabel: null },
    dock: {
      ...panelFor(chatScope(tab)),
      readSource: reads && leaf ? { paneId: leaf.id, hostLabel: hostName(leaf.host) || "terminal" } : null,
      canEnableRead: !!tab && !p.readTabs.has(tab.tabId),
      onEnableRead: () => tab && p.onEnableRead(tab.tabId),
      hostLabel: activeHostLabel(tab, "host"),
    },
  };
}

export type ChatDockProps = {
  panel: AgentPanelProps;
  /** The dock's share of the frame body's width. */
  share: number;
  onShare: (share: number) => void;
  body: RefObject<HTMLDivElement | null>;
};

/** The drag handle and the dock at the right of the frame body. */
export function ChatDock({ panel, share, onShare, body }: ChatDockProps) {
  const startDrag = (e: React.PointerEvent) => {
    e.preventDefault();
    const el = body.current;
    if (!el) return;
    const box = el.getBoundingClientRect();
    followDrag("col-resize", (ev) => {
      const v = dockShare(box.right, ev.clientX, box.width);
      if (v !== null) onShare(v);
    });
  };
  return (
    <>
      <div className="chat-handle" title="Arrastar para redimensionar" onPointerDown={startDrag} />
      <div className="chat-dock" style={{ width: `${share * 100}%` }}>
        <AgentPanel {...panel} />
      </div>
    </>
  );
}
