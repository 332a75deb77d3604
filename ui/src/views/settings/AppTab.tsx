// The App tab: the installed version and the update check by hand.
import { useEffect, useReducer, useState } from "react";
import { errorMessage } from "../common";
import { UPDATE_IDLE, updateStep } from "../../update/logic";
import { checkForUpdate, downloadAndInstall, installedVersion, restartProgram } from "../../update/updater";
import { Card, Row } from "./controls";
import { useMounted } from "../../hooks/useMounted";

export function AppTab() {
  const [version, setVersion] = useState<string | null>(null);
  const [st, dispatch] = useReducer(updateStep, UPDATE_IDLE);
  const alive = useMounted();
  useEffect(() => {
    installedVersion()
      .then((v) => alive.current && setVersion(v))
      .catch(() => undefined);
  }, [alive]);

  const check = async () => {
    dispatch({ type: "check" });
    try {
      const update = await checkForUpdate();
      if (alive.current) dispatch({ type: "checked", update });
    } catch (e) {
      if (alive.current) dispatch({ type: "check-failed", error: errorMessage(e) });
    }
  };

  const install = async () => {
    if (!st.update) return;
    dispatch({ type: "install" });
    try {
      await downloadAndInstall(st.update);
      if (alive.current) dispatch({ type: "installed" });
    } catch (e) {
      if (alive.current) dispatch({ type: "install-failed", error: errorMessage(e) });
    }
  };

  const u = st.update;
  return (
    <>
      <Card title="Versão">
        <Row label="Quorvane instalado" control={() => <span className="settings-value mono">{version ?? "…"}</span>} />
        {u && <Row label="Nova versão disponível" control={() => <span className="settings-value mono">{u.version}</span>} />}
      </Card>
      <Card title="Atualizações">
        <Row
          label="Verificação automática"
          desc="O app verifica atualizações ao iniciar."
          control={() => <span className="settings-value">Ativa</span>}
        />
        <Row
          label="Verificar agora"
          control={() => (
            <div className="settings-update">
              {st.phase === "idle" && (
                <button className="btn small" onClick={() => void check()}>
                  Verificar
                </button>
              )}
              {st.phase === "checking" && <span className="muted">Verificando…</span>}
              {st.phase === "uptodate" && (
                <>
                  <span className="success">✓ Você está na versão mais recente.</span>
                  <button className="btn small" onClick={() => dispatch({ type: "ok" })}>
                    OK
                  </button>
                </>
              )}
              {st.phase === "available" && u && (
                <>
                  <span>Versão {u.version} pronta para instalar.</span>
                  <button className="btn small primary" onClick={() => void install()}>
                    Instalar {u.version}
                  </button>
                </>
              )}
              {st.phase === "downloading" && <span className="muted">Baixando…</span>}
              {st.phase === "ready" && (
                <>
                  <span className="success">Instalado — reinicie para aplicar.</span>
                  <button className="btn small primary" onClick={() => void restartProgram().catch(() => undefined)}>
                    Reiniciar agora
                  </button>
                </>
              )}
            </div>
          )}
        />
        {st.error !== null && <div className="error-line">Falha na atualização: {st.error}</div>}
      </Card>
    </>
  );
}
