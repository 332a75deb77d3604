// The accounts the administration view shows: the active ones or the trash, loaded again after each
// change (a load overtaken by a newer one is dropped), the row whose change runs, and the error line.
import { useCallback, useEffect, useRef, useState } from "react";
import { useMounted } from "../../hooks/useMounted";
import type { Call } from "../../useAuth";
import { LatestLoad, failureText, usersOf, type AdminUser } from "./logic";

export function useAdminUsers(call: Call) {
  const [users, setUsers] = useState<AdminUser[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [runningId, setRunningId] = useState<number | null>(null);
  const [trashed, setTrashed] = useState(false);
  const trashedRef = useRef(trashed);
  const latest = useRef(new LatestLoad());
  const alive = useMounted();

  /** Loads the list shown now; an answer overtaken by a newer load is dropped. */
  const load = useCallback(async () => {
    const ticket = latest.current.begin();
    const showing = () => alive.current && latest.current.current(ticket);
    setLoading(true);
    try {
      const r = await call("admin.users_list", { trashed: trashedRef.current });
      if (!showing()) return;
      setUsers(usersOf(r));
      setError(null);
    } catch (e) {
      if (!showing()) return;
      setError(failureText(e));
    }
    setLoading(false);
  }, [alive, call]);

  useEffect(() => {
    void load();
  }, [load]);

  /** Shows the active accounts (false) or the trash (true). */
  const switchTo = (t: boolean) => {
    if (t === trashedRef.current) return;
    trashedRef.current = t;
    setTrashed(t);
    setError(null);
    void load();
  };

  /** One account's change: its row is busy meanwhile; the list reloads, a failure shows its line. */
  const rowAction = async (u: AdminUser, method: string, params: Record<string, unknown>) => {
    setRunningId(u.id);
    setError(null);
    try {
      await call(method, params);
      if (alive.current) await load();
    } catch (e) {
      if (alive.current) setError(failureText(e));
    }
    if (alive.current) setRunningId(null);
  };

  const remove = async (u: AdminUser) => {
    setError(null);
    try {
      await call("admin.user_delete", { id: u.id, confirm: u.email });
      if (alive.current) await load();
    } catch (e) {
      if (alive.current) setError(failureText(e));
    }
  };

  return { alive, users, loading, error, setError, trashed, switchTo, runningId, rowAction, remove, load };
}
