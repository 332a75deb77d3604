// One entry of the SFTP listing: its check box (files only), name and mode line, and its actions.
import { fmtSize, permString, type Entry } from "./logic";

export type EntryRowProps = {
  entry: Entry;
  checked: boolean;
  onToggle: () => void;
  /** Lists the folder (double click or "Abrir"). */
  onOpen: () => void;
  onDownload: () => void;
  onRename: () => void;
  onPermissions: () => void;
  onRemove: () => void;
};

export function EntryRow({ entry: e, checked, onToggle, onOpen, onDownload, onRename, onPermissions, onRemove }: EntryRowProps) {
  return (
    <div className="sftp-row" onDoubleClick={() => e.is_dir && onOpen()}>
      {e.is_dir ? (
        <span className="sftp-check" />
      ) : (
        <input type="checkbox" className="sftp-check" title="Selecionar" checked={checked} onChange={onToggle} />
      )}
      <div className="sftp-name">
        <div>{`${e.is_dir ? "📁" : "📄"} ${e.name}`}</div>
        <div className="muted small">{`${permString(e.mode)} · ${e.is_dir ? "pasta" : fmtSize(e.size)}`}</div>
      </div>
      <div className="sftp-actions">
        {e.is_dir && (
          <button className="btn small" onClick={onOpen}>
            Abrir
          </button>
        )}
        <button className="btn small" onClick={onDownload}>
          Baixar
        </button>
        <button className="btn small" onClick={onRename}>
          Renomear
        </button>
        <button className="btn small" title="Permissões" onClick={onPermissions}>
          Permissões
        </button>
        <button className="btn small" onClick={onRemove}>
          Excluir
        </button>
      </div>
    </div>
  );
}
