// The "Agente" settings' card of the terminal lines the assistant may read, and the note on where
// the API keys are kept. The count is stored when the field loses the focus.
import { readLinesValue } from "./providers";

export type ReadLinesCardProps = { text: string; busy: boolean; onText: (text: string) => void; onSave: () => void };

export function ReadLinesCard({ text, busy, onText, onSave }: ReadLinesCardProps) {
  return (
    <div className="card provider-lines">
      <h3>Leitura do terminal</h3>
      <label className="field-label" htmlFor="agent-read-lines">
        👁 Linhas lidas do terminal focado
      </label>
      <div className="muted small">Teto do que o agente pode anexar ao ler o painel (opt-in por sessão, com redação de segredos).</div>
      <input
        id="agent-read-lines"
        type="number"
        min={0}
        max={200}
        disabled={busy}
        value={text}
        onChange={(e) => onText(String(readLinesValue(e.target.value)))}
        onBlur={onSave}
      />
      <div className="muted small provider-note">
        🔒 A chave de API é cifrada no cofre local do app (mesma cripto dos segredos SSH) — nunca é sincronizada, logada, nem volta para a
        tela. Some ao trocar de conta/senha.
      </div>
    </div>
  );
}
