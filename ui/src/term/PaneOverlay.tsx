// What a pane shows over its terminal in each state but "connected": one dialog per state.
import { useState } from "react";
import { hostName, type Host } from "../model/host";
import { MAX_ATTEMPTS, type PaneState, type Prompt } from "./logic";
import { PaneDialog } from "./PaneDialog";

export type PaneOverlayProps = {
  host: Host;
  state: PaneState;
  attempt: number;
  prompt: Prompt;
  /** Changes with every new prompt. */
  promptId: number;
  /** The remember box is offered unless the preferences never save passwords. */
  neverSavePasswords: boolean;
  onClose(): void;
  onRetry(): void;
  onReconnect(): void;
  onAcceptPlaintext(): void;
  onTrustKey(): void;
  onSecret(value: string, remember: boolean): void;
};

/** The overlay of the pane's state, or null while connected. */
export function PaneOverlay(p: PaneOverlayProps) {
  const { host, prompt } = p;
  const label = hostName(host);
  const hasWg = !!host.has_wg_config;
  const hopName = prompt.hop === "jump" ? "bastião" : "destino";
  const keyHost = (d: Record<string, unknown> | null) =>
    (d?.host as string) || (d?.host_spec as string) || (prompt.hop === "dest" ? (host.address as string) : "") || "";
  const close = { label: "Fechar", onClick: p.onClose };

  switch (p.state) {
    case "need-plaintext-ack":
      return (
        <PaneDialog
          title="⚠ Conexão Telnet — sem criptografia"
          danger
          buttons={[
            { label: "Cancelar", onClick: p.onClose },
            { label: "Conectar mesmo assim", onClick: p.onAcceptPlaintext, kind: "danger" },
          ]}
        >
          <p>
            <b>{label}</b> usa <b>Telnet</b>: não há criptografia. Tudo — inclusive{" "}
            {host.username ? (
              <>
                <b>login e senha</b> de <b>{host.username}</b>
              </>
            ) : (
              <b>credenciais</b>
            )}{" "}
            — trafega <b>em texto puro</b> e pode ser lido ou alterado por quem estiver na rede. Conecte apenas em redes
            confiáveis.
          </p>
        </PaneDialog>
      );
    case "connecting":
      return (
        <PaneDialog>
          <span className="spinner" /> {`Conectando a ${label}${hasWg ? " pelo túnel WireGuard" : ""}…`}
        </PaneDialog>
      );
    case "reconnecting":
      return (
        <PaneDialog
          title="Conexão perdida"
          buttons={[close, { label: "Reconectar agora", onClick: p.onReconnect, kind: "primary" }]}
        >
          <p>{`Reconectando a ${label}…${p.attempt > 0 ? ` (tentativa ${p.attempt}/${MAX_ATTEMPTS})` : ""}`}</p>
        </PaneDialog>
      );
    case "session-ended":
      return (
        <PaneDialog title="Sessão encerrada" buttons={[close, { label: "Reconectar", onClick: p.onReconnect, kind: "primary" }]}>
          <p>{`A sessão com ${label} foi encerrada. Reconectar abre uma shell nova no host (não retoma a anterior).`}</p>
        </PaneDialog>
      );
    case "reconnect-failed":
      return (
        <PaneDialog
          title="Não foi possível reconectar"
          danger
          buttons={[close, { label: "Tentar de novo", onClick: p.onReconnect, kind: "primary" }]}
        >
          <p>{`${label} não respondeu após ${MAX_ATTEMPTS} tentativas.`}</p>
        </PaneDialog>
      );
    case "need-hostkey":
      return (
        <PaneDialog
          title="Confiar neste host?"
          onKeyDown={(e) => {
            if (e.key === "Escape") p.onClose();
          }}
          buttons={[
            { label: "Cancelar", onClick: p.onClose },
            {
              label: (
                <>
                  Confiar e conectar <span className="dim">⏎</span>
                </>
              ),
              onClick: p.onTrustKey,
              kind: "primary",
              autoFocus: true,
            },
          ]}
        >
          <p>
            {`Primeira conexão com o ${hopName} ${keyHost(prompt.hostKey)}.`} Verifique o fingerprint da chave do servidor
            antes de confiar.
          </p>
          <p className="fingerprint">
            <code>{String(prompt.hostKey?.key_type ?? "")}</code> <code>{String(prompt.hostKey?.fingerprint ?? "")}</code>
          </p>
        </PaneDialog>
      );
    case "mismatch":
      return (
        <PaneDialog title="⚠ Chave do host mudou!" danger buttons={[close]}>
          <p>{`A chave do ${hopName} ${keyHost(prompt.mismatch)} não confere com a confiada. Isto pode indicar um ataque man-in-the-middle. A conexão foi bloqueada.`}</p>
          <p>
            <code>{`esperada: ${String(prompt.mismatch?.expected_fp ?? "")}`}</code>
            <br />
            <code>{`recebida: ${String(prompt.mismatch?.got_fp ?? "")}`}</code>
          </p>
        </PaneDialog>
      );
    case "need-password":
    case "need-passphrase":
      // Each prompt starts a new form: the typed text and the box begin afresh.
      return <SecretForm key={p.promptId} {...p} password={p.state === "need-password"} />;
    case "error":
      return (
        <PaneDialog
          title="Falha na conexão"
          danger
          buttons={[
            close,
            {
              label: (
                <>
                  Tentar de novo <span className="dim">⏎</span>
                </>
              ),
              onClick: p.onRetry,
              kind: "primary",
              autoFocus: true,
            },
          ]}
        >
          <div className="error-line">{prompt.error}</div>
          {prompt.hint && <p className="muted">{prompt.hint}</p>}
          {hasWg && <p className="muted">Este host usa WireGuard (fail-closed): se o túnel não subir, não há conexão direta.</p>}
        </PaneDialog>
      );
    default:
      return null;
  }
}

/** The password or key-passphrase form of a prompt. */
function SecretForm(p: PaneOverlayProps & { password: boolean }) {
  const { host, prompt } = p;
  const [secret, setSecret] = useState("");
  const [remember, setRemember] = useState(prompt.remember);
  const jump = prompt.hop === "jump";
  const user = host.username ? `${host.username}@` : "";
  return (
    <PaneDialog
      title={(p.password ? "Senha SSH" : "Senha da chave") + (jump ? " — bastião" : "")}
      onSubmit={() => p.onSecret(secret, remember)}
      buttons={[
        { label: "Cancelar", onClick: p.onClose },
        { label: "Conectar", kind: "primary", submit: true },
      ]}
    >
      <p>
        {p.password
          ? jump
            ? "Senha do bastião (jump host)."
            : `Senha para ${user}${host.address ?? ""}`
          : jump
            ? "A chave privada do bastião está protegida por senha."
            : "A chave privada está protegida por senha."}
      </p>
      <input className="overlay-secret" type="password" autoFocus value={secret} onChange={(e) => setSecret(e.target.value)} />
      {p.password && !jump && !p.neverSavePasswords && (
        <label>
          <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />{" "}
          Lembrar senha (salvar no cofre)
        </label>
      )}
      {prompt.error && <div className="error-line">{prompt.error}</div>}
    </PaneDialog>
  );
}
