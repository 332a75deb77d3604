// The chosen session's folder listing: the session, the path, its entries, the checked files and
// the error line. A listing overtaken by a newer one (or by another session) is dropped.
import { useCallback, useRef, useState } from "react";
import type { Call } from "../../useAuth";
import { errorCode, errorText, type Entry } from "./logic";

export function useListing(call: Call) {
  const [sessionId, setSessionId] = useState("");
  const [path, setPath] = useState("");
  const [entries, setEntries] = useState<Entry[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const gen = useRef(0);
  const pathRef = useRef(path);
  pathRef.current = path;

  /** Lists `at` (the session's start folder when none). */
  const list = useCallback(
    async (sid: string, at?: string) => {
      const mine = ++gen.current;
      setLoading(true);
      setError("");
      setSelected(new Set());
      try {
        const r = await call<{ path: string; entries: Entry[] }>("sftp.list", at ? { session_id: sid, path: at } : { session_id: sid });
        if (mine !== gen.current) return;
        setPath(r.path);
        setEntries(r.entries);
      } catch (e) {
        if (mine === gen.current) setError(errorText(errorCode(e)));
      } finally {
        if (mine === gen.current) setLoading(false);
      }
    },
    [call],
  );

  /** Chooses a session ("" for none) and lists its start folder. */
  const choose = useCallback(
    (sid: string) => {
      gen.current++;
      setSessionId(sid);
      setPath("");
      setEntries([]);
      setLoading(false);
      setError("");
      setSelected(new Set());
      if (sid) void list(sid);
    },
    [list],
  );

  /** Lists the shown folder again. */
  const refresh = useCallback((sid: string) => void list(sid, pathRef.current || undefined), [list]);

  return { sessionId, path, entries, loading, error, setError, selected, setSelected, list, choose, refresh };
}
