import { APP_VERSION } from "../version";

export function ConnectingScreen() {
  return (
    <div className="center-screen">
      <div className="spinner large" />
      <div>Iniciando o serviço local…</div>
      <div className="small dim">v{APP_VERSION}</div>
    </div>
  );
}

export function ConnectionErrorScreen({ onRetry }: { onRetry: () => void }) {
  return (
    <div className="center-screen">
      <div className="danger-title">Não foi possível conectar ao serviço local.</div>
      <div className="muted narrow">
        O componente interno do Quorvane não respondeu. Tente novamente ou recarregue o app.
      </div>
      <div className="row-buttons">
        <button className="btn primary" onClick={onRetry}>
          Tentar novamente
        </button>
        <button className="btn" onClick={() => window.location.reload()}>
          Recarregar
        </button>
      </div>
      <div className="small dim">v{APP_VERSION}</div>
    </div>
  );
}
