// The "Agente" settings card: the AI providers with their model, base address and key, the default
// provider, the add form and the number of terminal lines the assistant may read.
import { useState } from "react";
import { askConfirm } from "../../../ask/ask";
import { errorMessage } from "../../common";
import { AddProviderForm } from "./AddProviderForm";
import { ProviderEntry } from "./ProviderEntry";
import { ReadLinesCard } from "./ReadLinesCard";
import {
  EMPTY_ADD_FORM,
  addFormError,
  editError,
  editedList,
  keyFailureNotice,
  listModelsNotice,
  newEntry,
  readLinesValue,
  slotToClear,
  storedEntry,
  type AddForm,
  type ProviderInfo,
} from "./providers";
import { fireChanged, useProviderList, type ModelList } from "./useProviderList";

export function ProviderCard() {
  const pl = useProviderList();
  const { call, alive, providers, defaultProvider, busy, show, models, bases, load, saveList } = pl;
  const [keys, setKeys] = useState<Record<string, string>>({});
  const [lists, setLists] = useState<Record<string, ModelList>>({});
  const [adding, setAdding] = useState(false);
  const [form, setForm] = useState<AddForm>(EMPTY_ADD_FORM);

  const stored = () => providers.map(storedEntry);

  const makeDefault = (name: string) => void saveList(stored(), { def: name });

  const saveEdits = async (p: ProviderInfo) => {
    const model = models[p.name] ?? p.model;
    const base = bases[p.name] ?? "";
    const err = editError(p, model, base);
    if (err) return show(err);
    if (await saveList(editedList(providers, p.name, model, base))) show("Provedor atualizado.");
  };

  const listModels = async (name: string) => {
    setLists((l) => ({ ...l, [name]: { state: "loading", models: l[name]?.models ?? [] } }));
    try {
      const r = await call<{ models?: unknown }>("agent.list_models", { provider_name: name });
      const found = Array.isArray(r?.models) ? r.models.filter((m): m is string => typeof m === "string") : [];
      if (!alive.current) return;
      setLists((l) => ({ ...l, [name]: { state: "ok", models: found } }));
      if (!found.length) show("O provedor não retornou modelos — digite manualmente.");
    } catch (e) {
      if (!alive.current) return;
      setLists((l) => ({ ...l, [name]: { state: "error", models: l[name]?.models ?? [] } }));
      show(listModelsNotice(errorMessage(e)));
    }
  };

  const keyCall = (method: "agent.set_key" | "agent.clear_key", slot: string, done: string) =>
    pl.busyWhile(async () => {
      try {
        await call(method, method === "agent.set_key" ? { key_id: slot, value: (keys[slot] ?? "").trim() } : { key_id: slot });
        if (method === "agent.set_key") setKeys((k) => ({ ...k, [slot]: "" }));
        await load();
        fireChanged();
        show(done);
      } catch (e) {
        show(keyFailureNotice(errorMessage(e)));
      }
    });

  const closeForm = () => {
    setAdding(false);
    setForm(EMPTY_ADD_FORM);
  };

  const add = async () => {
    const err = addFormError(form, providers);
    if (err) return show(err);
    const entry = newEntry(form, providers);
    if (!(await saveList([...stored(), entry]))) return;
    const token = form.token.trim();
    if (token) {
      try {
        await call("agent.set_key", { key_id: entry.api_key_env, value: token });
      } catch {
        /* the card shows the provider without key */
      }
      await load();
      fireChanged();
    }
    closeForm();
    show(`Provedor "${entry.name}" adicionado.`);
  };

  const remove = async (p: ProviderInfo) => {
    if (providers.length <= 1) return show("Mantenha ao menos um provedor.");
    if (!(await askConfirm(`Remover o provedor "${p.name}"?`))) return;
    const slot = slotToClear(providers, p.name);
    if (!(await saveList(stored().filter((e) => e.name !== p.name)))) return;
    if (slot) {
      try {
        await call("agent.clear_key", { key_id: slot });
      } catch {
        /* the key stays stored; nothing names it */
      }
    }
    await load();
    fireChanged();
  };

  const saveReadLines = () => {
    const n = readLinesValue(pl.readLinesText);
    pl.setReadLinesText(String(n));
    void saveList(stored(), { lines: n });
  };

  if (pl.loading) return <div className="muted">Carregando provedores…</div>;
  if (pl.loadFailed) return <div className="error-line">Não foi possível ler os provedores do agente.</div>;

  return (
    <div className="provider-settings">
      {providers.map((p) => (
        <ProviderEntry
          key={p.name}
          p={p}
          isDefault={p.name === defaultProvider}
          busy={busy}
          model={models[p.name] ?? p.model}
          base={bases[p.name] ?? ""}
          typedKey={keys[p.api_key_env] ?? ""}
          list={lists[p.name]}
          onModel={(v) => pl.setModels((m) => ({ ...m, [p.name]: v }))}
          onBase={(v) => pl.setBases((b) => ({ ...b, [p.name]: v }))}
          onKey={(v) => setKeys((k) => ({ ...k, [p.api_key_env]: v }))}
          onDefault={() => makeDefault(p.name)}
          onRemove={() => void remove(p)}
          onListModels={() => void listModels(p.name)}
          onSaveKey={() => void keyCall("agent.set_key", p.api_key_env, "Chave salva (cifrada no cofre).")}
          onClearKey={() => void keyCall("agent.clear_key", p.api_key_env, "Chave removida.")}
          onSaveEdits={() => void saveEdits(p)}
        />
      ))}
      {adding ? (
        <AddProviderForm form={form} busy={busy} onChange={setForm} onCancel={closeForm} onAdd={() => void add()} />
      ) : (
        <button type="button" className="btn" disabled={busy} onClick={() => setAdding(true)}>
          + Adicionar provedor
        </button>
      )}
      <ReadLinesCard text={pl.readLinesText} busy={busy} onText={pl.setReadLinesText} onSave={saveReadLines} />
      {/* Last, and held at the bottom of the view while the list scrolls: in sight whichever card acted. */}
      {pl.notice && (
        <div className="provider-notice" role="status">
          {pl.notice}
        </div>
      )}
    </div>
  );
}

