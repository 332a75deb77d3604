import { useState } from "react";
import { useSidecarCall } from "../../PrefsProvider";
import {
  SOURCES,
  commitParams,
  failureText,
  importButtonText,
  initialSelection,
  keyMark,
  needsPassphrase,
  previewAfterEdit,
  previewParams,
  requestErrorText,
  resultTail,
  rowDetail,
  sourceOf,
  statsText,
  statusMark,
  toggled,
  type CommitResult,
  type ImportPreview,
  type ShownPreview,
  type SourceId,
} from "./logic";

/** Hosts from other terminal clients: source, text or the default file, preview, choice, commit. */
export function ImportPanel() {
  const call = useSidecarCall();
  const [source, setSource] = useState<SourceId>("openssh");
  const [text, setText] = useState("");
  const [shown, setShown] = useState<ShownPreview | null>(null);
  const [selected, setSelected] = useState<Set<number>>(new Set());
  const [group, setGroup] = useState("");
  const [passphrase, setPassphrase] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<CommitResult | null>(null);

  const drop = () => {
    setShown(null);
    setSelected(new Set());
  };

  const changeSource = (id: SourceId) => {
    setSource(id);
    drop();
    setResult(null);
    setError(null);
    setPassphrase("");
  };

  const changeText = (t: string) => {
    setText(t);
    // The indices of a commit name rows of the previewed text: an edit drops that preview.
    const kept = previewAfterEdit(shown, t);
    if (kept !== shown) drop();
  };

  const preview = async (pasted: string | null) => {
    setBusy(true);
    setError(null);
    setResult(null);
    try {
      const p = await call<ImportPreview>("import.preview", previewParams(source, pasted));
      setShown({ preview: p, content: pasted });
      setSelected(initialSelection(p));
    } catch (e) {
      drop();
      setError(requestErrorText(e));
    } finally {
      setBusy(false);
    }
  };

  const commit = async () => {
    if (!shown || selected.size === 0) return;
    setBusy(true);
    setError(null);
    try {
      const r = await call<CommitResult>("import.commit", commitParams(source, shown, selected, group, passphrase));
      setResult(r);
      drop();
      setPassphrase("");
    } catch (e) {
      setError(requestErrorText(e));
    } finally {
      setBusy(false);
    }
  };

  const src = sourceOf(source);
  const askPass = needsPassphrase(source, shown?.preview ?? null, selected);
  const p = shown?.preview;

  return (
    <section className="import-panel">
      <h3>Importar sessões</h3>
      <p className="muted">
        Traga hosts de outros clientes. {src.hint} Nada é gravado sem você confirmar.
      </p>
      <label className="field-label" htmlFor="import-source">
        Fonte
      </label>
      <select id="import-source" value={source} onChange={(e) => changeSource(e.target.value as SourceId)}>
        {SOURCES.map((s) => (
          <option key={s.id} value={s.id}>
            {s.label}
          </option>
        ))}
      </select>
      <div className="row-buttons import-read">
        {source === "openssh" && (
          <button type="button" className="btn" disabled={busy} onClick={() => void preview(null)}>
            Ler ~/.ssh/config
          </button>
        )}
        <button type="button" className="btn" disabled={busy || !text.trim()} onClick={() => void preview(text)}>
          Pré-visualizar o texto colado
        </button>
      </div>
      <textarea
        className="import-text"
        aria-label="Conteúdo a importar"
        placeholder={src.placeholder}
        value={text}
        spellCheck={false}
        onChange={(e) => changeText(e.target.value)}
      />
      {error && <div className="error-line">{error}</div>}
      {result && (
        <div className="banner import-result" role="status">
          <div>
            Importados <b>{result.created}</b> · ignorados <b>{result.skipped}</b>
            {resultTail(result)}
          </div>
          {result.failures.map((f, i) => (
            <div key={i} className="import-failure">
              ⚠ {f.alias}: {failureText(f.reason)}
            </div>
          ))}
        </div>
      )}
      {p && (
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
                        onChange={() => setSelected((s) => toggled(s, i))}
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
                onChange={(e) => setPassphrase(e.target.value)}
              />
            </>
          )}
          <label className="field-label" htmlFor="import-group">
            Grupo de destino (opcional)
          </label>
          <input id="import-group" placeholder="ex.: Importados" value={group} onChange={(e) => setGroup(e.target.value)} />
          <div className="row-buttons">
            <button type="button" className="btn primary" disabled={busy || selected.size === 0} onClick={() => void commit()}>
              {importButtonText(selected.size)}
            </button>
            <button type="button" className="btn" onClick={drop}>
              Cancelar
            </button>
          </div>
        </div>
      )}
    </section>
  );
}
