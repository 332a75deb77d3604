// The second step of a tunnel import: the SSH host that uses the tunnel, the save and its outcome.
import type { HostRecord } from "../../model/records";
import { canSave, hostOptionText, type Flow } from "./logic";

export type HostStepProps = {
  f: Flow;
  /** The hosts the tunnel may go to. */
  offered: HostRecord[];
  /** The pending-sync note of a save that landed. */
  note: string | null;
  onPick: (hostId: number | null) => void;
  onBack: () => void;
  onSave: () => void;
};

export function HostStep({ f, offered, note, onPick, onBack, onSave }: HostStepProps) {
  return (
    <>
      <div className="muted">Config pronta. Escolha o host SSH que usa este túnel:</div>
      <select
        aria-label="Host"
        value={f.hostId === null ? "" : String(f.hostId)}
        onChange={(e) => onPick(e.target.value === "" ? null : Number(e.target.value))}
      >
        <option value="">— selecione um host —</option>
        {offered.map((h) => (
          <option key={h.id} value={String(h.id)}>
            {hostOptionText(h)}
          </option>
        ))}
      </select>
      {f.error && <div className="error-line">{f.error}</div>}
      {f.saved && <div className="success">✓ Config salva!</div>}
      {f.saved && note && <div className="muted small">{note}</div>}
      <div className="row-buttons left">
        <button className="btn" disabled={f.saving} onClick={onBack}>
          ← Voltar
        </button>
        <button className="btn primary" disabled={!canSave(f)} onClick={onSave}>
          {f.saving ? "Salvando…" : "Salvar"}
        </button>
      </div>
    </>
  );
}
