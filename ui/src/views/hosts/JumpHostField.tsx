// The host editor's bastion: the chosen jump host's name with "Limpar", or the button that opens
// the host picker (which the editor shows outside its form).
export function JumpHostField({ label, onClear, onChoose }: { label: string | null; onClear: () => void; onChoose: () => void }) {
  return (
    <div className="field">
      <span className="field-label">Jump host (bastião)</span>
      {label !== null ? (
        <div className="quick-add">
          <input readOnly value={label} aria-label="Jump host (bastião)" />
          <button type="button" className="btn small" onClick={onClear}>
            Limpar
          </button>
        </div>
      ) : (
        <button type="button" className="btn small" onClick={onChoose}>
          Escolher bastião…
        </button>
      )}
    </div>
  );
}
