// The import of hosts from other terminal clients in the settings: the source, the text or the
// default file, the preview with its choice, and the commit.
import { useState } from "react";
import { useSidecarCall } from "../../../PrefsProvider";
import { toggled } from "../../../sets";
import { ImportPreviewList } from "./ImportPreviewList";
import { ImportResult } from "./ImportResult";
import {
  SOURCES,
  commitParams,
  initialSelection,
  needsPassphrase,
  previewAfterEdit,
  previewParams,
  requestErrorText,
  sourceOf,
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
      {result && <ImportResult result={result} />}
      {p && (
        <ImportPreviewList
          p={p}
          selected={selected}
          onToggle={(i) => setSelected((s) => toggled(s, i))}
          askPass={askPass}
          passphrase={passphrase}
          onPassphrase={setPassphrase}
          group={group}
          onGroup={setGroup}
          busy={busy}
          onCommit={() => void commit()}
          onCancel={drop}
        />
      )}
    </section>
  );
}
