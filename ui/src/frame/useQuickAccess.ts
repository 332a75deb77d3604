// The quick-access lists of the sidebar, kept in the page's web storage and written only when an
// operation changed them.
import { useCallback, useMemo, useState } from "react";
import type { Host } from "../model/host";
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

function load(): QuickAccess {
  try {
    return parseQuickAccess(localStorage.getItem(QUICK_ACCESS_KEY));
  } catch {
    return parseQuickAccess(null);
  }
}

export type QuickAccessApi = {
  favorites: Host[];
  recents: Host[];
  isFavorite(id: number): boolean;
  record(h: Host): void;
  toggleFavorite(h: Host): void;
  dismissRecent(id: number): void;
  /** Keeps only hosts of the list and refreshes their snapshots (after each host list load). */
  sync(hosts: Host[]): void;
};

export function useQuickAccess(): QuickAccessApi {
  const [qa, setQa] = useState<QuickAccess>(load);
  const update = useCallback((fn: (q: QuickAccess) => QuickAccess) => {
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
  return useMemo(() => {
    const { favorites, recents } = quickLists(qa, Date.now());
    return {
      favorites,
      recents,
      isFavorite: (id) => qa.favorites.includes(id),
      record: (h) => update((q) => recordAccess(q, h, Date.now())),
      toggleFavorite: (h) => update((q) => toggleFavorite(q, h)),
      dismissRecent: (id) => update((q) => dismissRecent(q, id)),
      sync: (hosts) => update((q) => syncDisplay(q, hosts)),
    };
  }, [qa, update]);
}
