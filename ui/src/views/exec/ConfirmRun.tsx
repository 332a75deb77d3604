// The question before a run: the command, the target hosts, and for a dangerous command the typed
// confirmation word. A click outside the card cancels.
import { CONFIRM_WORD, confirmReady, hostName, type RunnerHost } from "./logic";

export type ConfirmRunProps = {
  command: string;
  targets: RunnerHost[];
  /** The danger marks of the command (none for a harmless one). */
  danger: { danger: boolean; labels: string[] };
  word: string;
  onWord: (word: string) => void;
  onCancel: () => void;
  onRun: () => void;
};

export function ConfirmRun({ command, targets, danger, word, onWord, onCancel, onRun }: ConfirmRunProps) {
  const title = `Confirmar execução em ${targets.length} host(s)`;
  return (
    <div className="modal-backdrop" onClick={onCancel}>
      <div className="modal view-modal exec-confirm" role="dialog" aria-label={title} onClick={(e) => e.stopPropagation()}>
        <h3>{title}</h3>
        <div className="field-label">Comando</div>
        <pre className="exec-command-preview">{command.trim()}</pre>
        <div className="field-label">Alvos</div>
        <ul className="exec-targets">
          {targets.map((h) => (
            <li key={h.id}>{hostName(h)}</li>
          ))}
        </ul>
        {danger.danger && (
          <div className="exec-danger">
            <strong>⚠ Comando potencialmente destrutivo</strong>: {danger.labels.join(", ")}. Roda em {targets.length} host(s),{" "}
            <strong>sem desfazer</strong>. Digite <code>{CONFIRM_WORD}</code>:
            <input aria-label="Palavra de confirmação" placeholder={CONFIRM_WORD} value={word} onChange={(e) => onWord(e.target.value)} />
          </div>
        )}
        <div className="row-buttons">
          <button type="button" className="btn" onClick={onCancel}>
            Cancelar
          </button>
          <button type="button" className={danger.danger ? "btn danger" : "btn primary"} disabled={!confirmReady(danger.danger, word)} onClick={onRun}>
            Rodar
          </button>
        </div>
      </div>
    </div>
  );
}
