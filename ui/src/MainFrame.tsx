import type { Call } from "./useAuth";

export type MainFrameProps = {
  call: Call;
  username: string;
  offline: boolean;
  credentialsChanged: boolean;
  onLogout: () => void;
};

/** The signed-in frame: top bar with the user and "Sair"; the views and tabs mount inside it. */
export function MainFrame(p: MainFrameProps) {
  return (
    <div className="app">
      <div className="topbar">
        <img className="topbar-logo" src="assets/logo.svg" alt="" />
        <span className="topbar-name">Quorvane</span>
        <div className="topbar-right">
          {p.offline && (
            <span className="offline-badge" title="Sessão offline: cofre local disponível, sem sincronização com a nuvem">
              ⚠ OFFLINE
            </span>
          )}
          <span className="topbar-user">{p.username}</span>
          <button className="btn small" onClick={p.onLogout}>
            Sair
          </button>
        </div>
      </div>
      <div className="main-area" />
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
  );
}
