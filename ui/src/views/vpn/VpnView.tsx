// The "VPN" view: the hosts with their own WireGuard tunnel, and the two-step import of a wg-quick
// file for an SSH host.
import { useCallback, useEffect, useReducer, useRef, useState } from "react";
import type { ViewApi } from "../api";
import { useSidecarCall } from "../../PrefsProvider";
import { errorMessage, pendingNote, type SyncStatus } from "../common";
import { useRecords } from "../records";
import { installFileDropGuard } from "./dropGuard";
import { ConfigStep } from "./ConfigStep";
import { HostStep } from "./HostStep";
import { IDLE, SAVED_CLOSE_MS, assignableHosts, canNext, canSave, countLine, flow, savePayload, vpnHosts } from "./logic";
import { VpnHostCards } from "./VpnHostCards";
import type { HostRecord } from "../../model/records";
import { useMounted } from "../../hooks/useMounted";

/** The hosts with their own WireGuard tunnel, and the import of a wg-quick file for an SSH host. */
export function VpnView({ api }: { api: ViewApi }) {
  const call = useSidecarCall();
  const records = useRecords();
  const [hosts, setHosts] = useState<HostRecord[]>([]);
  const [loading, setLoading] = useState(true);
  const [f, dispatch] = useReducer(flow, IDLE);
  const [note, setNote] = useState<string | null>(null);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const alive = useMounted();

  useEffect(() => {
    const dispose = installFileDropGuard(window);
    return () => {
      dispose();
      if (closeTimer.current !== null) clearTimeout(closeTimer.current);
    };
  }, []);

  const load = useCallback(async () => {
    const list = await records.loadOrEmpty("host_set");
    if (!alive.current) return;
    setHosts(list);
    setLoading(false);
  }, [records]);
  useEffect(() => {
    void load();
  }, [load]);

  const cancel = () => {
    if (closeTimer.current !== null) clearTimeout(closeTimer.current);
    closeTimer.current = null;
    setNote(null);
    dispatch({ type: "cancel" });
  };

  const takeFile = async (file: File | undefined) => {
    if (!file) return;
    let text: string;
    try {
      text = await file.text();
    } catch {
      return; // an unreadable file leaves the step as it was
    }
    if (alive.current) dispatch({ type: "file", text });
  };

  const save = async () => {
    if (!canSave(f) || f.hostId === null) return;
    dispatch({ type: "save" });
    try {
      const r = await call<{ sync?: SyncStatus }>("vault.update_host", savePayload(f.hostId, f.text));
      if (!alive.current) return;
      dispatch({ type: "saved" });
      setNote(pendingNote(r?.sync, "Salvo"));
      closeTimer.current = setTimeout(cancel, SAVED_CLOSE_MS);
      await load();
    } catch (e) {
      if (alive.current) dispatch({ type: "failed", error: errorMessage(e) });
    }
  };

  const withVpn = vpnHosts(hosts);
  const offered = assignableHosts(hosts);

  return (
    <div className="view vpn-view">
      <div className="view-header">
        <h2>VPN</h2>
        {f.step === "idle" && (
          <div className="view-actions">
            <button className="btn primary" onClick={() => dispatch({ type: "open" })}>
              + Importar .conf
            </button>
          </div>
        )}
      </div>
      <div className="view-body">
        {f.step !== "idle" && (
          <div className="card vpn-import">
            <div className="section-header">
              <h3>{f.step === "config" ? "Passo 1 — Config WireGuard" : "Passo 2 — Atribuir ao host"}</h3>
              <button className="btn small" onClick={cancel}>
                ✕ Cancelar
              </button>
            </div>
            {f.step === "config" && (
              <ConfigStep
                text={f.text}
                next={canNext(f)}
                onFile={(file) => void takeFile(file)}
                onEdit={(text) => dispatch({ type: "edit", text })}
                onNext={() => dispatch({ type: "next" })}
              />
            )}
            {f.step === "host" && (
              <HostStep
                f={f}
                offered={offered}
                note={note}
                onPick={(hostId) => dispatch({ type: "pick", hostId })}
                onBack={() => dispatch({ type: "back" })}
                onSave={() => void save()}
              />
            )}
          </div>
        )}
        {loading && <div className="muted">Carregando…</div>}
        {!loading && withVpn.length > 0 && (
          <>
            <div className="muted">{countLine(withVpn.length)}</div>
            <VpnHostCards hosts={withVpn} onOpen={api.openHost} />
          </>
        )}
        {!loading && withVpn.length === 0 && (
          <div className="empty-state">
            <div className="empty-icon">🛡</div>
            <div>Nenhum host com VPN configurada.</div>
            <div className="small">
              Importe um arquivo <code>.conf</code> WireGuard e associe a um host.
            </div>
          </div>
        )}
        <div className="banner info vpn-note">
          O túnel WireGuard roda <b>sem root</b> (userspace via wireproxy). Apenas as conexões SSH do Quorvane passam
          pelo túnel — o restante do sistema não é afetado. O arquivo <code>.conf</code> é cifrado em repouso no cofre
          do app.
        </div>
      </div>
    </div>
  );
}
