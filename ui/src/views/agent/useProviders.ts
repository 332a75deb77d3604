// What the chat panel reads from the backend: the providers with the read-lines setting (again on
// each settings change) and the saved hosts a proposal may run on.
import { useEffect, useRef, useState } from "react";
import type { Host } from "../../model/host";
import type { Call } from "../../useAuth";
import { AGENT_PREFS_CHANGED } from "../api";
import { DEFAULT_READ_LINES, nextSelection, runHosts, type ProviderInfo, type ProvidersReply } from "./logic";

/** `selected` is the chosen provider, kept valid by `setSelected` after each read. */
export function useProviders(call: Call, selected: string, setSelected: (name: string) => void) {
  const [providers, setProviders] = useState<ProviderInfo[]>([]);
  const [readLines, setReadLines] = useState(DEFAULT_READ_LINES);
  const [hosts, setHosts] = useState<Host[]>([]);
  const selectedRef = useRef(selected);
  selectedRef.current = selected;
  const setSelectedRef = useRef(setSelected);
  setSelectedRef.current = setSelected;

  useEffect(() => {
    let alive = true;
    const load = () =>
      call<ProvidersReply>("agent.providers", {})
        .then((r) => {
          if (!alive || !r) return;
          setProviders(Array.isArray(r.providers) ? r.providers : []);
          if (typeof r.read_lines === "number") setReadLines(r.read_lines);
          setSelectedRef.current(nextSelection(selectedRef.current, r));
        })
        .catch(() => undefined);
    void load();
    call<Host[] | { items?: Host[] }>("vault.list", { set_name: "host_set" })
      .then((r) => {
        const list = Array.isArray(r) ? r : Array.isArray(r?.items) ? r.items : null;
        if (alive && list) setHosts(runHosts(list));
      })
      .catch(() => undefined);
    window.addEventListener(AGENT_PREFS_CHANGED, load);
    return () => {
      alive = false;
      window.removeEventListener(AGENT_PREFS_CHANGED, load);
    };
  }, [call]);

  return { providers, readLines, hosts };
}
