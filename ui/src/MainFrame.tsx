import { useCallback, useEffect, useRef, useState } from "react";
import { Workspace } from "./frame/Workspace";
import { PrefsProvider } from "./PrefsProvider";
import { UpdateBanner } from "./update/UpdateBanner";
import type { Call } from "./useAuth";
import { RecordsProvider } from "./views/records";
import { renderView } from "./views/index";

export const RECONNECT_EVERY_MS = 300_000;

export type MainFrameProps = {
  call: Call;
  username: string;
  offline: boolean;
  credentialsChanged: boolean;
  onLogout: () => void;
  isAdmin?: boolean;
  onReconnect?: () => Promise<unknown>;
};

/** The signed-in frame: top bar with the user and "Sair"; the views and tabs mount inside it. */
export function MainFrame(p: MainFrameProps) {
  const [syncing, setSyncing] = useState(false);
  const [chatOpen, setChatOpen] = useState(false);
  const localOpener = useRef<(() => void) | null>(null);
  const onLocalOpener = useCallback((fn: () => void) => {
    localOpener.current = fn;
  }, []);
  const reconnectRef = useRef(p.onReconnect);
  reconnectRef.current = p.onReconnect;

  // Offline: try to reconnect at once and every five minutes.
  useEffect(() => {
    if (!p.offline) return;
    void reconnectRef.current?.();
    const timer = setInterval(() => void reconnectRef.current?.(), RECONNECT_EVERY_MS);
    return () => clearInterval(timer);
  }, [p.offline]);

  const syncNow = async () => {
    setSyncing(true);
    try {
      await reconnectRef.current?.();
    } finally {
      setSyncing(false);
    }
  };

  return (
    <PrefsProvider call={p.call}>
    <div className="app">
      <UpdateBanner />
      <div className="topbar">
        <img className="topbar-logo" src="assets/logo.svg" alt="" />
        <span className="topbar-name">Quorvane</span>
        <div className="topbar-right">
          {p.offline && (
            <span className="offline-badge" title="Sessão offline: cofre local disponível, sem sincronização com a nuvem">
              ⚠ OFFLINE
            </span>
          )}
          {p.offline && (
            <button className="btn small" title="Tentar reconectar e sincronizar agora" disabled={syncing} onClick={syncNow}>
              {syncing ? "Sincronizando…" : "Sincronizar"}
            </button>
          )}
          <button
            className={`btn small${chatOpen ? " chat-on" : ""}`}
            title="Dock do chat do agente à direita do terminal (§6)"
            onClick={() => setChatOpen((v) => !v)}
          >
            💬 Chat
          </button>
          <button className="btn small" onClick={() => localOpener.current?.()}>
            + Terminal local
          </button>
          <span className="topbar-user">{p.username}</span>
          <button className="btn small" onClick={p.onLogout}>
            Sair
          </button>
        </div>
      </div>
      <RecordsProvider call={p.call}>
        <Workspace call={p.call} isAdmin={!!p.isAdmin} username={p.username} renderView={renderView} onLocalOpener={onLocalOpener} chatOpen={chatOpen} />
      </RecordsProvider>
      {p.credentialsChanged && (
        <div className="modal-backdrop">
          <div className="modal">
            <h3>Credenciais alteradas</h3>
            <p>
              A senha desta conta foi alterada no servidor (por exemplo, um reset feito por um administrador). Suas
              mudanças locais estão preservadas — entre novamente com a senha nova para sincronizar.
            </p>
            <div className="row-buttons">
              <button className="btn primary" onClick={p.onLogout}>
                Entrar novamente
              </button>
            </div>
          </div>
        </div>
      )}
    </div>
    </PrefsProvider>
  );
}
