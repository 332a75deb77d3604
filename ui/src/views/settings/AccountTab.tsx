// The Conta & Sync tab: the account's settings (read only), the automatic sign-in and telemetry.
import { Card, Row, Switch } from "./controls";
import type { CredsState } from "./logic";

const yesNo = (v: unknown) => <span className="settings-value">{v ? "Sim" : "Não"}</span>;

export function AccountTab(p: {
  account: Record<string, unknown> | null;
  syncAvailable: boolean;
  creds: CredsState;
  onAuto: (auto: boolean) => void;
}) {
  return (
    <Card title="Conta & sincronização">
      {p.account ? (
        <>
          <Row label="Sincronizar chaves SSH" desc="Definido na sua conta (somente leitura aqui)." control={() => yesNo(p.account?.synchronize_key)} />
          <Row label="Agent forwarding" desc="Encaminha o agente SSH nas sessões. Definido na conta." control={() => yesNo(p.account?.agent_forwarding)} />
        </>
      ) : (
        <p className="muted">Settings de conta indisponíveis (faça login para sincronizar).</p>
      )}
      {p.creds.supported && (
        <Row
          label="Manter conectado"
          desc={
            p.creds.saved
              ? "Abre direto neste dispositivo, sem pedir login (usa a senha lembrada no Keychain do SO). 2FA, senha alterada ou offline caem na tela de login."
              : "Marque “Lembrar login e senha” na tela de login para habilitar."
          }
          control={(id) => <Switch id={id} on={p.creds.auto} disabled={!p.creds.saved} onChange={p.onAuto} />}
        />
      )}
      <Row label="Telemetria" desc="Desligada — sem phone-home." control={() => <span className="settings-value">Desligada</span>} />
      <p className="muted small">
        {p.syncAvailable
          ? "As prefs sincronizam com a sua conta."
          : "As prefs são por-máquina por enquanto (sincronização na nuvem depende do servidor)."}
      </p>
    </Card>
  );
}
