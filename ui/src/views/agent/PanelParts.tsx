// The chat panel's smaller parts: its head (title, provider choice, "Nova conversa", the missing-key
// warning), the line about reading the terminal, and the refusal of a screen that holds a secret.
import type { ReadSource } from "./AgentPanel";
import { providerOption, type ProviderInfo } from "./logic";

export type ChatHeadProps = {
  /** The host of the dock's tab; null in the "general" scope. */
  hostLabel: string | null;
  providers: ProviderInfo[];
  selected: string;
  onSelect: (name: string) => void;
  locked: boolean;
  /** Offered only when there is a conversation to clear. */
  onNewChat?: () => void;
};

export function ChatHead(p: ChatHeadProps) {
  const current = p.providers.find((x) => x.name === p.selected);
  return (
    <>
      <div className="chat-head">
        <span className="chat-title">
          {"🤖 "}
          {p.hostLabel !== null ? (
            <>
              {"Agente · "}
              <span className="muted small">{p.hostLabel}</span>
            </>
          ) : (
            "Agente de operações"
          )}
        </span>
        <select value={p.selected} disabled={p.locked} onChange={(e) => p.onSelect(e.target.value)}>
          {p.providers.length === 0 ? (
            <option value={p.selected}>— carregando —</option>
          ) : (
            p.providers.map((x) => (
              <option key={x.name} value={x.name}>
                {providerOption(x)}
              </option>
            ))
          )}
        </select>
        {p.onNewChat && (
          <button className="btn small" title="Limpar a conversa deste host" disabled={p.locked} onClick={p.onNewChat}>
            Nova conversa
          </button>
        )}
      </div>
      {current && current.key_present === false && (
        <div className="banner warning chat-nokey">
          ⚠ Sem chave para <b>{current.name}</b>: salve a chave em <b>Settings → Agente</b> (fica cifrada no cofre do app — nunca em
          texto puro).
        </div>
      )}
    </>
  );
}

export type ReadHintProps = {
  readSource: ReadSource | null;
  canEnableRead: boolean;
  onEnableRead?: () => void;
  readLines: number;
};

/** What a send attaches from the terminal, or the button that lets the assistant read it. */
export function ReadHint({ readSource, canEnableRead, onEnableRead, readLines }: ReadHintProps) {
  if (readSource)
    return (
      <div className="chat-hint">
        👁 ao enviar, anexa até {readLines} linhas de <b>{readSource.hostLabel}</b> (com redação).
      </div>
    );
  if (!canEnableRead) return null;
  return (
    <button className="chat-hint link" onClick={onEnableRead}>
      👁 O agente <b>não está lendo</b> o terminal — clique aqui para ativar a leitura da aba ativa (até {readLines} linhas;
      segredos são mascarados antes de enviar).
    </button>
  );
}

export function BlockedBanner({ labels, onCancel, onSendBare }: { labels: string[]; onCancel: () => void; onSendBare: () => void }) {
  return (
    <div className="banner warning chat-blocked">
      <div>
        <b>⚠ Segredo detectado no terminal</b> ({labels.join(", ")}). Não vou enviar essa tela — segredo claro nunca sai
        (fail-closed). Envie sem anexar, ou cancele e limpe/desligue a leitura.
      </div>
      <div className="row-buttons">
        <button className="btn" onClick={onCancel}>
          Cancelar
        </button>
        <button className="btn primary" onClick={onSendBare}>
          Enviar sem anexar o terminal
        </button>
      </div>
    </div>
  );
}
