// The assistant's chat threads per scope: loaded from the backend's history once per page life,
// stored 600 ms after the last change of their messages.
import { useCallback, useEffect, useMemo, useState } from "react";
import type { Call } from "../useAuth";
import { EMPTY_THREAD, type ChatThread } from "../views/agent/logic";
import { HISTORY_SAVE_DELAY_MS, historyPayload, updateThread, withLoadedHistory, type Threads } from "./chat";

/**
 * What outlives a sign-in: the threads, the history-loaded mark and the history as last stored or
 * loaded (a load that failed is never answered by storing an empty history over the saved one).
 */
const pageLife: { threads: Threads; loaded: boolean; stored: string } = { threads: {}, loaded: false, stored: "{}" };

export type ChatThreads = {
  threads: Threads;
  update(scope: string, fn: (t: ChatThread) => ChatThread): void;
  /** Empties a scope: messages, typed text and proposal. */
  clear(scope: string): void;
};

export function useChatThreads(call: Call): ChatThreads {
  const [threads, setThreads] = useState<Threads>(pageLife.threads);
  const [loaded, setLoaded] = useState(pageLife.loaded);

  useEffect(() => {
    if (pageLife.loaded) return;
    let alive = true;
    call<{ history?: unknown }>("agent.history_get", {})
      .then((r) => {
        const next = withLoadedHistory(pageLife.threads, r?.history);
        pageLife.threads = next;
        if (alive) setThreads(next);
      })
      .catch(() => undefined)
      .finally(() => {
        pageLife.stored = JSON.stringify(historyPayload(pageLife.threads));
        pageLife.loaded = true;
        if (alive) setLoaded(true);
      });
    return () => {
      alive = false;
    };
    // Once per page life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Only the messages are stored: typing or a proposal schedules nothing.
  const history = useMemo(() => JSON.stringify(historyPayload(threads)), [threads]);
  useEffect(() => {
    if (!loaded || history === pageLife.stored) return;
    const timer = setTimeout(() => {
      pageLife.stored = history;
      call("agent.history_set", { history: JSON.parse(history) }).catch(() => undefined);
    }, HISTORY_SAVE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [call, loaded, history]);

  // The page-life store is changed first, so a reply that arrives after a sign-out unmounted the
  // frame is still there at the next sign-in.
  const update = useCallback((scope: string, fn: (t: ChatThread) => ChatThread) => {
    pageLife.threads = updateThread(pageLife.threads, scope, fn);
    setThreads(pageLife.threads);
  }, []);
  const clear = useCallback((scope: string) => update(scope, () => EMPTY_THREAD), [update]);
  return { threads, update, clear };
}
