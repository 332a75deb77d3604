import { useCallback, useEffect, useState } from "react";
import { useSidecarCall } from "../../PrefsProvider";

type KnownHost = { host: string; key_type: string; fingerprint: string };

/** The trusted host keys, each of which can be forgotten. */
export function KnownHostsView() {
  const call = useSidecarCall();
  const [entries, setEntries] = useState<KnownHost[]>([]);
  const [loading, setLoading] = useState(true);

  const load = useCallback(async () => {
    try {
      const r = await call<KnownHost[]>("term.list_known_hosts", {});
      setEntries(Array.isArray(r) ? r : []);
    } catch {
      setEntries([]);
    }
    setLoading(false);
  }, [call]);
  useEffect(() => {
    void load();
  }, [load]);

  const forget = async (host: string) => {
    try {
      await call("term.forget_host", { host });
    } catch {
      /* the reload shows what is stored */
    }
    await load();
  };

  return (
    <div className="view known-hosts-view">
      <div className="view-header">
        <h2>Known Hosts</h2>
      </div>
      <div className="view-body">
        {loading && <div className="muted">Carregando…</div>}
        {!loading && entries.length === 0 && (
          <div className="empty-state">
            <div className="empty-icon">📋</div>
            <div>Nenhum host verificado ainda</div>
          </div>
        )}
        {entries.map((e) => (
          <div className="record-row" key={`${e.host} ${e.key_type}`} data-known-host={e.host}>
            <div className="record-main">
              <div>{e.host}</div>
              <div className="muted small mono">{`${e.key_type} ${e.fingerprint}`}</div>
            </div>
            <button className="btn small" onClick={() => void forget(e.host)}>
              Esquecer
            </button>
          </div>
        ))}
      </div>
    </div>
  );
}
