// The preview of an import: its warnings and counts, the rows to tick (new ones ticked at first),
// the key passphrase when a chosen row needs one, the target group, and the import itself.
import { importButtonText, keyMark, rowDetail, statsText, statusMark, type ImportPreview } from "./logic";

export type ImportPreviewListProps = {
  p: ImportPreview;
  selected: Set<number>;
  onToggle: (row: number) => void;
  /** A chosen row's key needs its passphrase. */
  askPass: boolean;
  passphrase: string;
  onPassphrase: (text: string) => void;
  group: string;
  onGroup: (text: string) => void;
  busy: boolean;
  onCommit: () => void;
  onCancel: () => void;
};

export function ImportPreviewList(x: ImportPreviewListProps) {
  const { p, selected, askPass, passphrase, group, busy } = x;
  return (
    <div className="import-preview">
      {p.warnings.length > 0 && (
        <div className="banner warning">
          {p.warnings.map((w, i) => (
            <div key={i}>⚠ {w}</div>
          ))}
        </div>
      )}
      <div className="muted import-stats">{statsText(p.stats)}</div>
      {p.hosts.length === 0 ? (
        <div className="muted">Nenhum host concreto encontrado.</div>
      ) : (
        <ul className="import-rows">
          {p.hosts.map((r, i) => {
            const status = statusMark(r.status);
            const key = keyMark(r.key);
            return (
              <li key={i} className={`import-row ${r.status}`}>
                <label>
                  <input
                    type="checkbox"
                    checked={selected.has(i)}
                    onChange={() => x.onToggle(i)}
                  />
                  <span className="import-alias">{r.alias}</span>
                  {status && <span className="import-status"> {status}</span>}
                  {key && <span className="import-key"> {key}</span>}
                </label>
                <div className="muted small import-detail">{rowDetail(r)}</div>
              </li>
            );
          })}
        </ul>
      )}
      {askPass && (
        <>
          <label className="field-label" htmlFor="import-passphrase">
            Passphrase da chave
          </label>
          <input
            id="import-passphrase"
            type="password"
            placeholder="necessária p/ chaves protegidas"
            value={passphrase}
            onChange={(e) => x.onPassphrase(e.target.value)}
          />
        </>
      )}
      <label className="field-label" htmlFor="import-group">
        Grupo de destino (opcional)
      </label>
      <input id="import-group" placeholder="ex.: Importados" value={group} onChange={(e) => x.onGroup(e.target.value)} />
      <div className="row-buttons">
        <button type="button" className="btn primary" disabled={busy || selected.size === 0} onClick={x.onCommit}>
          {importButtonText(selected.size)}
        </button>
        <button type="button" className="btn" onClick={x.onCancel}>
          Cancelar
        </button>
      </div>
    </div>
  );
}
