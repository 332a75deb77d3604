// The frame's terminal tabs and what each tab carries beside its pane tree: the selection, the
// split waiting for its host, the armed broadcast, the assistant's reading and the open macro
// dialog. The tabs and the selection outlive a sign-in and are saved as the layout.
import { useCallback, useRef, useState } from "react";
import { without } from "../sets";
import type { Call } from "../useAuth";
import { Ids, closePane, findLeaf, leaves, newTab, splitPane, type Tab } from "./panes";
import type { Dir, Host } from "../model/host";
import { useLayoutPersistence } from "./useLayoutPersistence";

/** What outlives a sign-in: the tabs and the selection (one page life). */
const pageLife: { ids: Ids; tabs: Tab[]; selected: string | null } = { ids: new Ids(), tabs: [], selected: null };

/** A split the user asked for, waiting for the host of its new pane. */
export type PendingSplit = { tabId: string; paneId: string; dir: Dir };

/** The tabs and their state; `record` notes each opened host for the quick access. */
export function useTabs(call: Call, record: (h: Host) => void) {
  const ids = pageLife.ids;
  const [tabs, setTabs] = useState<Tab[]>(pageLife.tabs);
  const [selected, setSelected] = useState<string | null>(pageLife.selected);
  const [pendingSplit, setPendingSplit] = useState<PendingSplit | null>(null);
  const [armed, setArmed] = useState<Set<string>>(new Set());
  const [readTabs, setReadTabs] = useState<Set<string>>(new Set());
  const [macroTab, setMacroTab] = useState<string | null>(null);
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

  const openHost = useCallback(
    (h: Host) => {
      record(h);
      const t = newTab(ids, h);
      setTabs((ts) => [...ts, t]);
      setSelected(t.tabId);
    },
    [ids, record],
  );

  /** Replaces a tab by `fn`'s answer, or drops it when the answer is null. */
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

  const closePaneOf = useCallback(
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

  /** The host of the pane a pending split divides (offered as "Mesmo host"). */
  const splitHost = (() => {
    const tab = pendingSplit && tabs.find((x) => x.tabId === pendingSplit.tabId);
    const leaf = tab ? findLeaf(tab.root, pendingSplit.paneId) : null;
    return leaf ? leaf.host : null;
  })();

  /** Ends the pending split with the chosen host (a split the tree refuses leaves the tab as it was). */
  const splitWith = (h: Host) => {
    const ps = pendingSplit;
    setPendingSplit(null);
    if (!ps) return;
    updateTab(ps.tabId, (x) => splitPane(x, ps.paneId, ps.dir, h, ids) ?? x);
  };

  return {
    ids,
    tabs,
    setTabs,
    tabsRef,
    selected,
    setSelected,
    selectedRef,
    pendingSplit,
    setPendingSplit,
    splitHost,
    splitWith,
    armed,
    setArmed,
    readTabs,
    setReadTabs,
    macroTab,
    setMacroTab,
    openHost,
    updateTab,
    closeTab,
    closePaneOf,
  };
}
