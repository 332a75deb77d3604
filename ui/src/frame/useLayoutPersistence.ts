// The saved tab layout: restored once per page life after sign-in, saved 400 ms after the last
// change of the tabs or of the selection.
import { useEffect, useState, type MutableRefObject } from "react";
import { usePrefs } from "../PrefsProvider";
import type { Call } from "../useAuth";
import { restoreSession, toSession, type Ids, type Tab } from "./panes";
import type { Host } from "../model/host";

export const SAVE_DELAY_MS = 400;

/** The restore mark of this page life: a later sign-in neither restores again nor loses the tabs. */
const pageLife = { restored: false };

export type LayoutPersistence = {
  call: Call;
  ids: Ids;
  tabs: Tab[];
  selected: string | null;
  /** The tabs as they are now (a restore never replaces tabs opened meanwhile). */
  currentTabs: MutableRefObject<Tab[]>;
  onRestored(tabs: Tab[], selected: string | null): void;
};

export function useLayoutPersistence({ call, ids, tabs, selected, currentTabs, onRestored }: LayoutPersistence): void {
  const { reload } = usePrefs();
  const [restored, setRestored] = useState(pageLife.restored);

  useEffect(() => {
    if (pageLife.restored) return;
    let alive = true;
    (async () => {
      try {
        const prefs = await reload();
        if (prefs.behavior?.restore_tabs === false || currentTabs.current.length) return;
        const reply = await call<{ session?: { tabs?: unknown[] } }>("settings.session_get", {});
        const session = reply?.session;
        if (!Array.isArray(session?.tabs) || !session.tabs.length) return;
        const hosts = await call<Host[]>("vault.list", { set_name: "host_set" });
        const r = restoreSession(session, Array.isArray(hosts) ? hosts : [], ids);
        if (r.tabs.length && alive && !currentTabs.current.length) onRestored(r.tabs, r.selected);
      } catch {
        /* the page goes on without the saved layout */
      } finally {
        // A frame taken down before its restore ended leaves the restore to the next one.
        if (alive) {
          pageLife.restored = true;
          setRestored(true);
        }
      }
    })();
    return () => {
      alive = false;
    };
    // Once per page life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (!restored) return;
    const timer = setTimeout(() => {
      call("settings.session_set", { session: toSession(tabs, selected) }).catch(() => undefined);
    }, SAVE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [call, restored, tabs, selected]);
}
