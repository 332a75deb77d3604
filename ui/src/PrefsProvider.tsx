import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { DEFAULT_PREFS, type Prefs, type PrefsPatch } from "./prefs";
import type { Call } from "./useAuth";
import { useMounted } from "./hooks/useMounted";

type PrefsValue = {
  prefs: Prefs;
  account: Record<string, unknown> | null;
  syncAvailable: boolean;
  loading: boolean;
  save: (partial: PrefsPatch) => Promise<Prefs>;
  reset: () => Promise<Prefs>;
  /** Reads the stored preferences again (`settings.get`); a failure reaches the caller. */
  reload: () => Promise<Prefs>;
};

const PrefsContext = createContext<PrefsValue | null>(null);
const CallContext = createContext<Call | null>(null);

type SettingsReply = { prefs?: Prefs; account?: Record<string, unknown> | null; sync_available?: unknown };

/** Preferences of the signed-in frame: the factory copy first, then what the backend answers. */
export function PrefsProvider({ call, children }: { call: Call; children: ReactNode }) {
  const [prefs, setPrefs] = useState<Prefs>(DEFAULT_PREFS);
  const [account, setAccount] = useState<Record<string, unknown> | null>(null);
  const [syncAvailable, setSyncAvailable] = useState(false);
  const [loading, setLoading] = useState(true);
  // Replies that arrive after the provider is gone are dropped.
  const alive = useMounted();

  const reload = useCallback(async () => {
    const r = await call<SettingsReply>("settings.get", {});
    if (alive.current) {
      if (r?.prefs) setPrefs(r.prefs);
      setAccount(r?.account ?? null);
      setSyncAvailable(!!r?.sync_available);
    }
    return r?.prefs ?? DEFAULT_PREFS;
  }, [call]);

  useEffect(() => {
    reload()
      .catch(() => undefined)
      .finally(() => {
        if (alive.current) setLoading(false);
      });
  }, [reload]);

  const save = useCallback(
    async (partial: PrefsPatch) => {
      const r = await call<SettingsReply>("settings.set", { prefs: partial });
      if (r?.prefs) setPrefs(r.prefs);
      return r?.prefs ?? prefs;
    },
    [call, prefs],
  );

  const reset = useCallback(async () => {
    const r = await call<SettingsReply>("settings.reset", {});
    if (r?.prefs) setPrefs(r.prefs);
    return r?.prefs ?? prefs;
  }, [call, prefs]);

  const value = useMemo(
    () => ({ prefs, account, syncAvailable, loading, save, reset, reload }),
    [prefs, account, syncAvailable, loading, save, reset, reload],
  );
  return (
    <CallContext.Provider value={call}>
      <PrefsContext.Provider value={value}>{children}</PrefsContext.Provider>
    </CallContext.Provider>
  );
}

export function usePrefs(): PrefsValue {
  const v = useContext(PrefsContext);
  if (!v) throw new Error("usePrefs precisa estar dentro de <PrefsProvider>");
  return v;
}

export function useSidecarCall(): Call {
  const v = useContext(CallContext);
  if (!v) throw new Error("useSidecarCall precisa estar dentro de <PrefsProvider>");
  return v;
}
