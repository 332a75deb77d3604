// The tab strip: the management tab, the terminal tabs (select, close, drag to reorder, rename by
// double click) and the selected tab's broadcast and macro controls.
import { useEffect, useRef, useState } from "react";
import { leaves, tabLabel, type Tab } from "./panes";

/** A drag starts once the pointer moved this far sideways with the primary button held. */
const DRAG_START_PX = 5;

export type TabStripProps = {
  tabs: Tab[];
  selected: string | null;
  managementLabel: string;
  onSelect(tabId: string | null): void;
  onClose(tabId: string): void;
  onMove(from: string, to: string): void;
  onRename(tabId: string, title: string | undefined): void;
  /** Broadcast controls of the selected tab. */
  armed: boolean;
  onToggleArmed(): void;
  onMarkAll(): void;
  onClearMarks(): void;
  onMacro(): void;
};

export function TabStrip(p: TabStripProps) {
  const [drag, setDrag] = useState<{ id: string; x: number; moved: boolean; over: string | null } | null>(null);
  const [renaming, setRenaming] = useState<{ tabId: string; text: string } | null>(null);
  const selTab = p.tabs.find((t) => t.tabId === p.selected) ?? null;
  const members = selTab ? leaves(selTab.root).filter((l) => l.broadcast).length : 0;
  const strip = useRef<HTMLDivElement | null>(null);

  // The selected tab is scrolled into view when it changes or tabs come and go.
  useEffect(() => {
    strip.current?.querySelector<HTMLElement>(".tab.active")?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }, [p.selected, p.tabs.length]);

  const classes = (t: Tab) =>
    `tab${p.selected === t.tabId ? " active" : ""}` +
    (drag?.moved && drag.id === t.tabId ? " dragging" : "") +
    (drag?.moved && drag.over === t.tabId && drag.id !== t.tabId ? " drop-target" : "");

  return (
    <div className="tab-strip">
      {/* The tabs scroll sideways on their own (the wheel scrolls them too); the broadcast controls
          beside them stay whole. */}
      <div
        className="tab-list"
        ref={strip}
        onWheel={(e) => {
          if (strip.current && e.deltaY !== 0) strip.current.scrollLeft += e.deltaY;
        }}
      >
        <div className={`tab${p.selected === null ? " active" : ""}`} onClick={() => p.onSelect(null)}>
          {p.managementLabel}
        </div>
        {p.tabs.map((t) => (
          <div
            key={t.tabId}
            data-tab={t.tabId}
            className={classes(t)}
            onClick={() => p.onSelect(t.tabId)}
            onPointerDown={(e) => e.button === 0 && setDrag({ id: t.tabId, x: e.clientX, moved: false, over: null })}
            onPointerMove={(e) =>
              drag && Math.abs(e.clientX - drag.x) >= DRAG_START_PX && !drag.moved && setDrag({ ...drag, moved: true })
            }
            onPointerEnter={() => drag?.moved && setDrag({ ...drag, over: t.tabId })}
            onPointerUp={() => {
              if (drag?.moved && drag.over) p.onMove(drag.id, drag.over);
              setDrag(null);
            }}
          >
            {renaming?.tabId === t.tabId ? (
              <input
                autoFocus
                value={renaming.text}
                onChange={(e) => setRenaming({ tabId: t.tabId, text: e.target.value })}
                onBlur={() => {
                  p.onRename(t.tabId, renaming.text.trim() || undefined);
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
                p.onClose(t.tabId);
              }}
            >
              ×
            </span>
          </div>
        ))}
      </div>
      {selTab && leaves(selTab.root).length >= 2 && (
        <div className="broadcast-controls">
          <button
            className={`btn small${p.armed ? " broadcast-on" : ""}`}
            title="Armar/desarmar o broadcast de teclado para os painéis marcados (§5)"
            onClick={p.onToggleArmed}
          >
            {`⇉ Broadcast${p.armed ? ` · ${members}` : ""}`}
          </button>
          <button className="link" title="Marcar todos os painéis" onClick={p.onMarkAll}>
            marcar todos
          </button>
          {members > 0 && (
            <button className="link" title="Limpar seleção" onClick={p.onClearMarks}>
              limpar
            </button>
          )}
          <button
            className="btn small"
            title={`Rodar um snippet ou script ad-hoc em ${leaves(selTab.root).length} sessões (com confirmação)`}
            onClick={p.onMacro}
          >
            ⚡ Macro
          </button>
        </div>
      )}
    </div>
  );
}

/** The line under the tab strip while the selected tab's broadcast is armed: how many panes mirror. */
export function BroadcastBanner({ members }: { members: number }) {
  return (
    <div className={`broadcast-banner${members === 0 ? " empty" : ""}`}>
      {"⇉ BROADCAST LIGADO — " +
        (members === 0
          ? "nenhum painel marcado: o teclado não é espelhado (marque os painéis)"
          : `o teclado é espelhado para ${members} painel(is) marcado(s)`)}
    </div>
  );
}
