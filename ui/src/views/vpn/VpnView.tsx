import { useCallback, useEffect, useReducer, useRef, useState, type DragEvent } from "react";
import type { ViewApi } from "../api";
import { useSidecarCall } from "../../PrefsProvider";
import { errorMessage, pendingNote, type SyncStatus } from "../common";
import { useRecords } from "../records";
import { installFileDropGuard } from "./dropGuard";
import {
  CONFIG_PLACEHOLDER,
  IDLE,
  SAVED_CLOSE_MS,
  assignableHosts,
  canNext,
  canSave,
  countLine,
  flow,
  hostOptionText,
  savePayload,
  vpnHosts,
} from "./logic";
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
  const fileInput = useRef<HTMLInputElement>(null);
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
    if (fileInput.current) fileInput.current.value = "";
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

  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    void takeFile(e.dataTransfer.files[0]);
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
              <>
                <div
                  className="vpn-drop"
                  role="button"
                  tabIndex={0}
                  onClick={() => fileInput.current?.click()}
                  onKeyDown={(e) => {
                    if (e.key !== "Enter" && e.key !== " ") return;
                    e.preventDefault();
                    fileInput.current?.click();
                  }}
                  onDragOver={(e) => {
                    e.preventDefault();
                    e.dataTransfer.dropEffect = "copy";
                  }}
                  onDrop={onDrop}
                >
                  <span className="vpn-shield">🛡</span>
                  <span>
                    Arraste o arquivo <code>.conf</code> aqui ou clique para selecionar
                  </span>
                </div>
                <input
                  ref={fileInput}
                  type="file"
                  accept=".conf,text/plain"
                  hidden
                  onChange={(e) => void takeFile(e.target.files?.[0])}
                />
                <div className="muted small">Ou cole o conteúdo do arquivo abaixo:</div>
                <textarea
                  className="script vpn-config"
                  aria-label="Config WireGuard"
                  rows={7}
                  spellCheck={false}
                  placeholder={CONFIG_PLACEHOLDER}
                  value={f.text}
                  onChange={(e) => dispatch({ type: "edit", text: e.target.value })}
                />
                <div className="row-buttons left">
                  <button className="btn primary" disabled={!canNext(f)} onClick={() => dispatch({ type: "next" })}>
                    Próximo →
                  </button>
                </div>
              </>
            )}
            {f.step === "host" && (
              <>
                <div className="muted">Config pronta. Escolha o host SSH que usa este túnel:</div>
                <select
                  aria-label="Host"
                  value={f.hostId === null ? "" : String(f.hostId)}
                  onChange={(e) => dispatch({ type: "pick", hostId: e.target.value === "" ? null : Number(e.target.value) })}
                >
                  <option value="">— selecione um host —</option>
                  {offered.map((h) => (
                    <option key={h.id} value={String(h.id)}>
                      {hostOptionText(h)}
                    </option>
                  ))}
                </select>
                {f.error && <div className="error-line">{f.error}</div>}
                {f.saved && <div className="success">✓ Config salva!</div>}
                {f.saved && note && <div className="muted small">{note}</div>}
                <div className="row-buttons left">
                  <button className="btn" disabled={f.saving} onClick={() => dispatch({ type: "back" })}>
                    ← Voltar
                  </button>
                  <button className="btn primary" disabled={!canSave(f)} onClick={() => void save()}>
                    {f.saving ? "Salvando…" : "Salvar"}
                  </button>
                </div>
              </>
            )}
          </div>
        )}
        {loading && <div className="muted">Carregando…</div>}
        {!loading && withVpn.length > 0 && (
          <>
            <div className="muted">{countLine(withVpn.length)}</div>
            <div className="host-grid">
              {withVpn.map((h) => (
                <div
                  key={h.id}
                  className="card host-card vpn-card"
                  data-host={h.label}
                  role="button"
                  tabIndex={0}
                  onClick={() => api.openHost(h)}
                  onKeyDown={(e) => e.key === "Enter" && api.openHost(h)}
                >
                  <div className="host-name-line">
                    <span className="host-label">{h.label}</span>
                    <span className="vpn-shield active">
                      🛡✓
                    </span>
                  </div>
                  <div className="muted small mono">{h.address}</div>
                  {h.group && <div className="muted small">{h.group}</div>}
                </div>
              ))}
            </div>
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
