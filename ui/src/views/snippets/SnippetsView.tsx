import { useCallback, useEffect, useState } from "react";
import { useSidecarCall } from "../../PrefsProvider";
import { errorMessage, inUseText, pendingNote, type SyncStatus } from "../common";
import { snippetPreview } from "./logic";
import { Field, Modal, FormFooter, EditForm } from "../parts";
import { useRecords } from "../records";
import { askConfirm } from "../../ask/ask";
import type { SnippetRecord } from "../../model/records";
import { useSave } from "../../hooks/useSave";

/** Saved shell snippets: list, edit and delete. */
export function SnippetsView() {
  const call = useSidecarCall();
  const records = useRecords();
  const [snippets, setSnippets] = useState<SnippetRecord[]>(() => records.get("snippet_set"));
  const [loading, setLoading] = useState(true);
  const [banner, setBanner] = useState<string | null>(null);
  const [editing, setEditing] = useState<{ snippet: SnippetRecord | null } | null>(null);

  const load = useCallback(async () => {
    setSnippets(await records.loadOrEmpty("snippet_set"));
    setLoading(false);
  }, [records]);
  useEffect(() => {
    void load();
  }, [load]);

  const remove = async (s: SnippetRecord) => {
    if (!(await askConfirm(`Excluir o snippet "${s.label}"?`))) return;
    try {
      await call("vault.delete_snippet", { id: s.id });
      setBanner(null);
    } catch (e) {
      setBanner(errorMessage(e) === "in_use" ? inUseText(e) : `Erro: ${errorMessage(e)}`);
    }
    await load();
  };

  if (loading)
    return (
      <div className="view">
        <h2>Snippets</h2>
        <div className="muted">Carregando…</div>
      </div>
    );

  return (
    <div className="view snippets-view">
      <div className="view-header">
        <h2>Snippets</h2>
        <div className="view-actions">
          <button className="btn primary" onClick={() => setEditing({ snippet: null })}>
            + Novo snippet
          </button>
        </div>
      </div>
      {banner && <div className="banner" data-banner>{banner}</div>}
      <div className="view-body">
        {snippets.length === 0 && (
          <div className="empty-state">
            <div className="empty-icon">📜</div>
            <div>Nenhum snippet</div>
          </div>
        )}
        {snippets.map((s) => (
          <div className="record-row" key={s.id} data-snippet={s.label}>
            <div className="record-main">
              <div>{s.label}</div>
              <div className="muted small mono">{snippetPreview(s.script)}</div>
            </div>
            <button className="btn small" onClick={() => setEditing({ snippet: s })}>
              Editar
            </button>
            <button className="btn small" onClick={() => void remove(s)}>
              Excluir
            </button>
          </div>
        ))}
      </div>
      {editing && (
        <SnippetEditor
          snippet={editing.snippet}
          onCancel={() => setEditing(null)}
          onSaved={(sync) => {
            setEditing(null);
            setBanner(pendingNote(sync, "Salvo"));
            void load();
          }}
        />
      )}
    </div>
  );
}

/** The error line of a snippet's save: a missing name, else the failure's text. */
function snippetErrorText(e: unknown): string {
  const m = errorMessage(e);
  return m === "validation_error" ? "Informe um nome." : m || "erro";
}

function SnippetEditor({
  snippet,
  onCancel,
  onSaved,
}: {
  snippet: SnippetRecord | null;
  onCancel: () => void;
  onSaved: (sync: SyncStatus) => void;
}) {
  const call = useSidecarCall();
  const records = useRecords();
  const [label, setLabel] = useState(snippet?.label ?? "");
  const [script, setScript] = useState(snippet?.script ?? "");
  const { saving, error, save } = useSave(snippetErrorText);

  const submit = () =>
    save(async () => {
      const body = { label: label.trim(), script };
      const r = await call<SnippetRecord & { sync?: SyncStatus }>(
        snippet ? "vault.update_snippet" : "vault.create_snippet",
        snippet ? { id: snippet.id, ...body } : body,
      );
      records.upsert("snippet_set", r);
      onSaved(r?.sync);
    });

  return (
    <Modal title={snippet ? "Editar snippet" : "Novo snippet"}>
      <EditForm saving={saving} onSubmit={submit}>
        <Field label="Nome">
          <input autoFocus value={label} onChange={(e) => setLabel(e.target.value)} />
        </Field>
        <Field label="Script">
          <textarea className="script" rows={8} placeholder="comandos shell…" value={script} onChange={(e) => setScript(e.target.value)} />
        </Field>
        <FormFooter error={error} saving={saving} submit={snippet ? "Salvar" : "Criar"} onCancel={onCancel} />
      </EditForm>
    </Modal>
  );
}
