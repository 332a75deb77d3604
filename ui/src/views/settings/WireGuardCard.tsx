// The card of the default WireGuard configuration: the switch that uses it, and its editor.
import { useEffect, useId, useState } from "react";
import { useSidecarCall } from "../../PrefsProvider";
import { Card, Row, Switch } from "./controls";
import { NOTICE_MS } from "./logic";
import { askConfirm } from "../../ask/ask";
import { useMounted } from "../../hooks/useMounted";

export type WgCardProps = {
  enabled: boolean;
  onEnabled: (on: boolean) => void;
  /** Whether a default configuration is stored (the view reads it when it opens). */
  present: boolean;
  setPresent: (present: boolean) => void;
};

export function WireGuardCard({ enabled, onEnabled, present, setPresent }: WgCardProps) {
  const call = useSidecarCall();
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const editorId = useId();
  const alive = useMounted();

  useEffect(() => {
    if (!notice) return;
    const t = setTimeout(() => setNotice(null), NOTICE_MS);
    return () => clearTimeout(t);
  }, [notice]);

  /** Runs one call of the card with its buttons disabled meanwhile. */
  const run = async (fn: () => Promise<void>, failure: string) => {
    setBusy(true);
    try {
      await fn();
    } catch {
      if (alive.current) setNotice(failure);
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const open = () =>
    run(async () => {
      const r = await call<{ config?: unknown }>("settings.reveal_wg_default", {});
      if (!alive.current) return;
      setText(typeof r?.config === "string" ? r.config : "");
      setEditing(true);
    }, "Não foi possível ler a config.");

  const close = () => {
    setEditing(false);
    setText("");
  };

  const store = () =>
    run(async () => {
      await call("settings.set_wg_default", { config: text.trim() });
      if (!alive.current) return;
      setPresent(true);
      close();
      setNotice("VPN padrão salva (cifrada no cofre).");
    }, "Falha ao salvar — faça login.");

  const remove = async () => {
    if (!(await askConfirm("Remover a VPN padrão?"))) return;
    void run(async () => {
      await call("settings.clear_wg_default", {});
      if (!alive.current) return;
      setPresent(false);
      setNotice("VPN padrão removida.");
    }, "Falha ao remover.");
  };

  return (
    <Card title="WireGuard (VPN padrão)">
      <Row
        label="Usar a VPN padrão nos hosts sem config própria"
        desc={
          <>
            Uma config wg-quick comum para todos os hosts atrás da mesma VPN. Host com config própria <b>sobrepõe</b>; hosts locais
            nunca usam túnel.
          </>
        }
        control={(id) => <Switch id={id} on={enabled} onChange={onEnabled} />}
      />
      <div className="settings-row">
        <div className="settings-row-text">
          <div>
            Config padrão <span className={present ? "success" : "muted"}>{present ? "· ✓ definida" : "· nenhuma"}</span>
          </div>
          <div className="muted small">O conteúdo (com PrivateKey) fica cifrado no cofre — nunca aparece em listas nem logs.</div>
        </div>
        {!editing && (
          <div className="settings-row-control row-buttons">
            <button className="btn small" disabled={busy} onClick={() => void open()}>
              {present ? "Editar" : "Definir"}
            </button>
            {present && (
              <button className="btn small danger" disabled={busy} onClick={remove}>
                Remover
              </button>
            )}
          </div>
        )}
      </div>
      {editing && (
        <div className="settings-wg-editor">
          <textarea
            id={editorId}
            aria-label="Config padrão"
            className="script"
            rows={6}
            value={text}
            placeholder="cole o config wg-quick: seções [Interface] e [Peer]"
            onChange={(e) => setText(e.target.value)}
          />
          <div className="row-buttons left">
            <button className="btn small" disabled={busy} onClick={close}>
              Cancelar
            </button>
            <button className="btn small primary" disabled={busy || !text.trim()} onClick={() => void store()}>
              Salvar config
            </button>
          </div>
        </div>
      )}
      {notice && <div className="muted small settings-notice">{notice}</div>}
    </Card>
  );
}
