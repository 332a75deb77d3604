import { barWidth, transferMeta, transferTitle, active, type Transfer } from "./logic";

export type TransferListProps = {
  transfers: Transfer[];
  speeds: Record<string, number>;
  onCancel: (id: string) => void;
  onDismiss: (id: string) => void;
};

/** The transfers of the chosen session with progress, speed, and cancel or clear. */
export function TransferList({ transfers, speeds, onCancel, onDismiss }: TransferListProps) {
  if (transfers.length === 0) return null;
  return (
    <div className="sftp-transfers">
      <h3>Transferências</h3>
      {transfers.map((t) => (
        <div key={t.transfer_id} className="sftp-transfer" data-state={t.state}>
          <span className="sftp-transfer-name" title={t.name}>
            {transferTitle(t)}
          </span>
          <span className="muted small">{transferMeta(t, speeds[t.transfer_id])}</span>
          <div className="sftp-bar-track">
            <div className={`sftp-bar-fill ${t.state}`} style={{ width: `${barWidth(t)}%` }} />
          </div>
          {active(t) ? (
            <button className="btn small" onClick={() => onCancel(t.transfer_id)}>
              Cancelar
            </button>
          ) : (
            <button className="btn small" onClick={() => onDismiss(t.transfer_id)}>
              Limpar
            </button>
          )}
        </div>
      ))}
    </div>
  );
}
