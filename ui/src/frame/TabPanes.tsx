// One tab's panes, absolutely placed after its split tree, with the split handles.
import { useRef } from "react";
import { TerminalPane, type Reader, type Sender } from "../term/TerminalPane";
import type { Call } from "../useAuth";
import { MAX_PANES, layout, type Rect, type Tab } from "./panes";
import { followDrag } from "./drag";
import type { Dir, Host } from "../model/host";

export type TabPanesProps = {
  tab: Tab;
  call: Call;
  visible: boolean;
  armed: boolean;
  senders: Map<string, Sender>;
  readers: Map<string, Reader>;
  /** The assistant may read this tab. */
  agentRead: boolean;
  onToggleRead: () => void;
  onFocus: (paneId: string) => void;
  onRatio: (splitId: string, v: number) => void;
  onSplit: (paneId: string, dir: Dir) => void;
  onClosePane: (paneId: string) => void;
  onToggleMember: (paneId: string) => void;
  onBroadcastInput: (paneId: string, data: string) => void;
  onSession: (paneId: string, sessionId: string | null, host: Host) => void;
};

const pct = (v: number) => `${v * 100}%`;

export function TabPanes(p: TabPanesProps) {
  const area = useRef<HTMLDivElement | null>(null);
  const { slots, resizers } = layout(p.tab.root);
  const n = slots.length;

  const startDrag = (splitId: string, dir: Dir, rect: Rect) => (e: React.PointerEvent) => {
    e.preventDefault();
    const el = area.current;
    if (!el) return;
    const box = el.getBoundingClientRect();
    followDrag(dir === "row" ? "col-resize" : "row-resize", (ev) => {
      const v =
        dir === "row"
          ? (ev.clientX - box.left - rect.x * box.width) / (rect.w * box.width)
          : (ev.clientY - box.top - rect.y * box.height) / (rect.h * box.height);
      p.onRatio(splitId, v);
    });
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
            agentRead={p.agentRead}
            onSender={(id, fn) => (fn ? p.senders.set(id, fn) : p.senders.delete(id))}
            onReader={(id, fn) => (fn ? p.readers.set(id, fn) : p.readers.delete(id))}
            onToggleRead={p.onToggleRead}
            onBroadcastInput={p.onBroadcastInput}
            onFocus={p.onFocus}
            onSplit={p.onSplit}
            onClose={p.onClosePane}
            onToggleMember={p.onToggleMember}
            onSession={p.onSession}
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
