// The "Agente" settings' records: the providers as the backend lists them with the default and the
// read-lines count, the unsaved model and base edits, the busy flag, the notice line and the save of
// the whole list (which tells the chat panels).
import { useCallback, useEffect, useRef, useState } from "react";
import { useMounted } from "../../../hooks/useMounted";
import { VELQA_HOST, type Provider } from "../../../prefs";
import { usePrefs, useSidecarCall } from "../../../PrefsProvider";
import type { ProviderInfo } from "./providers";
import { AGENT_PREFS_CHANGED } from "../../api";

/** How long a notice stays: long enough to read a two-line failure. */
const NOTICE_MS = 8000;
export const VELQA_DEFAULT_BASE = `https://${VELQA_HOST}/api`;

type ProvidersReply = { providers?: ProviderInfo[]; default_provider?: string; read_lines?: unknown };
export type ModelList = { state: "loading" | "ok" | "error"; models: string[] };

/** Tells the chat panels that the provider list changed. */
export const fireChanged = () => window.dispatchEvent(new Event(AGENT_PREFS_CHANGED));

export function useProviderList() {
  const call = useSidecarCall();
  const { save } = usePrefs();
  const [providers, setProviders] = useState<ProviderInfo[]>([]);
  const [defaultProvider, setDefaultProvider] = useState("");
  const [readLines, setReadLines] = useState(100);
  const [readLinesText, setReadLinesText] = useState("100");
  const [loading, setLoading] = useState(true);
  const [loadFailed, setLoadFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [models, setModels] = useState<Record<string, string>>({});
  const [bases, setBases] = useState<Record<string, string>>({});
  const noticeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const alive = useMounted();
  const loaded = useRef(false);

  useEffect(() => {
    return () => {
      if (noticeTimer.current) clearTimeout(noticeTimer.current);
    };
  }, []);

  /** Shows a notice for NOTICE_MS (a later one replaces it). */
  const show = useCallback((text: string) => {
    if (!alive.current) return;
    if (noticeTimer.current) clearTimeout(noticeTimer.current);
    setNotice(text);
    noticeTimer.current = setTimeout(() => setNotice(null), NOTICE_MS);
  }, [alive]);

  const load = useCallback(async () => {
    try {
      const r = await call<ProvidersReply>("agent.providers", {});
      if (!alive.current) return;
      const list = Array.isArray(r?.providers) ? r.providers : [];
      setProviders(list);
      setDefaultProvider(typeof r?.default_provider === "string" ? r.default_provider : "");
      if (typeof r?.read_lines === "number") {
        setReadLines(r.read_lines);
        setReadLinesText(String(r.read_lines));
      }
      setModels(Object.fromEntries(list.map((p) => [p.name, p.model])));
      setBases(Object.fromEntries(list.map((p) => [p.name, p.base_url ?? ""])));
      loaded.current = true;
      setLoadFailed(false);
    } catch {
      if (alive.current && !loaded.current) setLoadFailed(true);
    } finally {
      if (alive.current) setLoading(false);
    }
  }, [alive, call]);

  useEffect(() => {
    void load();
  }, [load]);

  /** Runs `fn` with the card busy; the busy flag drops when it ends. */
  const busyWhile = async <T>(fn: () => Promise<T>): Promise<T> => {
    setBusy(true);
    try {
      return await fn();
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  /** Saves the whole list with the default and the line count; reloads and tells the chat panel. */
  const saveList = (list: Provider[], change: { def?: string; lines?: number } = {}): Promise<boolean> =>
    busyWhile(async () => {
      try {
        await save({ agent: { providers: list, default_provider: change.def ?? defaultProvider, read_lines: change.lines ?? readLines } });
        await load();
        fireChanged();
        return true;
      } catch {
        show("Não foi possível salvar.");
        return false;
      }
    });

  return {
    call,
    alive,
    providers,
    defaultProvider,
    readLinesText,
    setReadLinesText,
    loading,
    loadFailed,
    busy,
    busyWhile,
    notice,
    show,
    models,
    setModels,
    bases,
    setBases,
    load,
    saveList,
  };
}
