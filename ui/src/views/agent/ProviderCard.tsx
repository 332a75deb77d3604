// The "Agente" settings card: the AI providers with their model, base address and key, the default
// provider, the add form and the number of terminal lines the assistant may read.
import { useCallback, useEffect, useId, useRef, useState } from "react";
import { getBridge } from "../../bridge";
import { VELQA_HOST, type Provider } from "../../prefs";
import { usePrefs, useSidecarCall } from "../../PrefsProvider";
import { VELQA_SIGNUP_URL } from "../../settings";
import { errorMessage } from "../common";
import {
  EMPTY_ADD_FORM,
  PROVIDER_TYPES,
  addFormError,
  editError,
  editedList,
  hasEdits,
  keyFailureNotice,
  listModelsNotice,
  modelOptions,
  modelPlaceholder,
  newEntry,
  readLinesValue,
  slotToClear,
  storedEntry,
  typeLabel,
  type AddForm,
  type ProviderInfo,
} from "./providers";
import { askConfirm } from "../../ask/ask";
import { useMounted } from "../../hooks/useMounted";
import { AGENT_PREFS_CHANGED } from "./useProviders";

/** How long a notice stays: long enough to read a two-line failure. */
const NOTICE_MS = 8000;
const VELQA_DEFAULT_BASE = `https://${VELQA_HOST}/api`;

type ProvidersReply = { providers?: ProviderInfo[]; default_provider?: string; read_lines?: unknown };
type ModelList = { state: "loading" | "ok" | "error"; models: string[] };

const fireChanged = () => window.dispatchEvent(new Event(AGENT_PREFS_CHANGED));

export function ProviderCard() {
  const call = useSidecarCall();
  const { save } = usePrefs();
  const [providers, setProviders] = useState<ProviderInfo[]>([]);
  const [defaultProvider, setDefaultProvider] = useState("");
  const [readLines, setReadLines] = useState(100);
  const [readLinesText, setReadLinesText] = useState("100");
  const [loading, setLoading] = useState(true);
  const [loadFailed, setLoadFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [models, setModels] = useState<Record<string, string>>({});
  const [bases, setBases] = useState<Record<string, string>>({});
  const [keys, setKeys] = useState<Record<string, string>>({});
  const [lists, setLists] = useState<Record<string, ModelList>>({});
  const [adding, setAdding] = useState(false);
  const [form, setForm] = useState<AddForm>(EMPTY_ADD_FORM);
  const noticeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const alive = useMounted();
  const loaded = useRef(false);

  useEffect(() => {
    return () => {
      if (noticeTimer.current) clearTimeout(noticeTimer.current);
    };
  }, []);

  const show = useCallback((text: string) => {
    if (!alive.current) return;
    if (noticeTimer.current) clearTimeout(noticeTimer.current);
    setNotice(text);
    noticeTimer.current = setTimeout(() => setNotice(null), NOTICE_MS);
  }, []);

  const load = useCallback(async () => {
    try {
      const r = await call<ProvidersReply>("agent.providers", {});
      if (!alive.current) return;
      const list = Array.isArray(r?.providers) ? r.providers : [];
      setProviders(list);
      setDefaultProvider(typeof r?.default_provider === "string" ? r.default_provider : "");
      if (typeof r?.read_lines === "number") {
        setReadLines(r.read_lines);
        setReadLinesText(String(r.read_lines));
      }
      setModels(Object.fromEntries(list.map((p) => [p.name, p.model])));
      setBases(Object.fromEntries(list.map((p) => [p.name, p.base_url ?? ""])));
      loaded.current = true;
      setLoadFailed(false);
    } catch {
      if (alive.current && !loaded.current) setLoadFailed(true);
    } finally {
      if (alive.current) setLoading(false);
    }
  }, [call]);

  useEffect(() => {
    void load();
  }, [load]);

  /** Saves the whole list with the default and the line count; reloads and tells the chat panel. */
  const saveList = async (list: Provider[], change: { def?: string; lines?: number } = {}): Promise<boolean> => {
    setBusy(true);
    try {
      await save({ agent: { providers: list, default_provider: change.def ?? defaultProvider, read_lines: change.lines ?? readLines } });
      await load();
      fireChanged();
      return true;
    } catch {
      show("Não foi possível salvar.");
      return false;
    } finally {
      if (alive.current) setBusy(false);
    }
  };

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

  const keyCall = async (method: "agent.set_key" | "agent.clear_key", slot: string, done: string) => {
    setBusy(true);
    try {
      await call(method, method === "agent.set_key" ? { key_id: slot, value: (keys[slot] ?? "").trim() } : { key_id: slot });
      if (method === "agent.set_key") setKeys((k) => ({ ...k, [slot]: "" }));
      await load();
      fireChanged();
      show(done);
    } catch (e) {
      show(keyFailureNotice(errorMessage(e)));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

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
    const n = readLinesValue(readLinesText);
    setReadLinesText(String(n));
    void saveList(stored(), { lines: n });
  };

  if (loading) return <div className="muted">Carregando provedores…</div>;
  if (loadFailed) return <div className="error-line">Não foi possível ler os provedores do agente.</div>;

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
          onModel={(v) => setModels((m) => ({ ...m, [p.name]: v }))}
          onBase={(v) => setBases((b) => ({ ...b, [p.name]: v }))}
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
          value={readLinesText}
          onChange={(e) => setReadLinesText(String(readLinesValue(e.target.value)))}
          onBlur={saveReadLines}
        />
        <div className="muted small provider-note">
          🔒 A chave de API é cifrada no cofre local do app (mesma cripto dos segredos SSH) — nunca é sincronizada, logada, nem volta para a
          tela. Some ao trocar de conta/senha.
        </div>
      </div>
      {/* Last, and held at the bottom of the view while the list scrolls: in sight whichever card acted. */}
      {notice && (
        <div className="provider-notice" role="status">
          {notice}
        </div>
      )}
    </div>
  );
}

type EntryProps = {
  p: ProviderInfo;
  isDefault: boolean;
  busy: boolean;
  model: string;
  base: string;
  typedKey: string;
  list: ModelList | undefined;
  onModel: (v: string) => void;
  onBase: (v: string) => void;
  onKey: (v: string) => void;
  onDefault: () => void;
  onRemove: () => void;
  onListModels: () => void;
  onSaveKey: () => void;
  onClearKey: () => void;
  onSaveEdits: () => void;
};

function ProviderEntry(x: EntryProps) {
  const id = useId();
  const { p, busy } = x;
  const listing = x.list?.state === "loading";
  const listTitle = p.key_present ? "Buscar modelos disponíveis no provedor" : "Salve a chave de API para listar os modelos";
  const listText = listing ? "Carregando…" : x.list?.state === "ok" ? "↻ Recarregar" : "Carregar modelos";
  const openVelqaSignup = (e: React.MouseEvent) => {
    if (e.nativeEvent.defaultPrevented) return;
    e.preventDefault();
    void getBridge().openUrl(VELQA_SIGNUP_URL).catch(() => undefined);
  };
  return (
    <div className="card provider-card" data-provider={p.name}>
      <div className="provider-head">
        <strong className="provider-name">{p.name}</strong>
        <span className="muted small">{typeLabel(p.type)}</span>
        {x.isDefault && <span className="chip provider-default">padrão</span>}
        <span className="provider-head-actions">
          {!x.isDefault && (
            <button type="button" className="btn small" disabled={busy} onClick={x.onDefault}>
              Tornar padrão
            </button>
          )}
          <button type="button" className="icon-btn" title="Remover provedor" disabled={busy} onClick={x.onRemove}>
            ✕
          </button>
        </span>
      </div>
      <label className="field-label" htmlFor={`${id}-model`}>
        Modelo
      </label>
      <div className="quick-add">
        <input
          id={`${id}-model`}
          list={`${id}-models`}
          placeholder={modelPlaceholder(p.type)}
          disabled={busy}
          value={x.model}
          onChange={(e) => x.onModel(e.target.value)}
        />
        <datalist id={`${id}-models`}>
          {modelOptions(x.list?.models ?? [], p.type, x.model).map((m) => (
            <option key={m} value={m} />
          ))}
        </datalist>
        <button type="button" className="btn small" title={listTitle} disabled={busy || listing || !p.key_present} onClick={x.onListModels}>
          {listText}
        </button>
      </div>
      {p.type !== "anthropic" && (
        <>
          <label className="field-label" htmlFor={`${id}-base`}>
            URL base
          </label>
          <input
            id={`${id}-base`}
            placeholder={VELQA_DEFAULT_BASE}
            disabled={busy}
            readOnly={p.type === "velqa"}
            value={x.base}
            onChange={(e) => x.onBase(e.target.value)}
          />
        </>
      )}
      {p.type === "velqa" && !p.key_present && (
        <div className="muted small provider-signup">
          Para usar o VELQA, crie sua conta gratuita e gere a chave de API em{" "}
          <a href={VELQA_SIGNUP_URL} onClick={openVelqaSignup}>
            {VELQA_SIGNUP_URL}
          </a>{" "}
          — depois cole a chave abaixo.
        </div>
      )}
      <div className="quick-add provider-key">
        <input
          type="password"
          autoComplete="off"
          aria-label={`Chave de API de ${p.name}`}
          placeholder={p.key_present ? "•••••••• (chave salva — cole para substituir)" : "Cole a chave de API"}
          disabled={busy}
          value={x.typedKey}
          onChange={(e) => x.onKey(e.target.value)}
        />
        <button type="button" className="btn small primary" disabled={busy || !x.typedKey.trim()} onClick={x.onSaveKey}>
          {p.key_present ? "Atualizar" : "Salvar chave"}
        </button>
        <span className={p.key_present ? "success small provider-key-state" : "warn-line small provider-key-state"}>
          {p.key_present ? "✓ chave no cofre" : "⚠ sem chave"}
        </span>
        {p.key_present && (
          <button type="button" className="btn small" disabled={busy} onClick={x.onClearKey}>
            Remover chave
          </button>
        )}
      </div>
      {hasEdits(p, x.model, x.base) && (
        <button type="button" className="btn small primary" disabled={busy} onClick={x.onSaveEdits}>
          Salvar alterações
        </button>
      )}
    </div>
  );
}

type FormProps = { form: AddForm; busy: boolean; onChange: (f: AddForm) => void; onCancel: () => void; onAdd: () => void };

function AddProviderForm({ form, busy, onChange, onCancel, onAdd }: FormProps) {
  const id = useId();
  const set = (patch: Partial<AddForm>) => onChange({ ...form, ...patch });
  return (
    <div className="card provider-add">
      <h3>Novo provedor</h3>
      <label className="field-label" htmlFor={`${id}-name`}>
        Nome
      </label>
      <input id={`${id}-name`} placeholder="ex.: Meu provedor" disabled={busy} value={form.name} onChange={(e) => set({ name: e.target.value })} />
      <label className="field-label" htmlFor={`${id}-type`}>
        Tipo
      </label>
      <select id={`${id}-type`} disabled={busy} value={form.type} onChange={(e) => set({ type: e.target.value })}>
        {PROVIDER_TYPES.map((t) => (
          <option key={t.value} value={t.value}>
            {t.label}
          </option>
        ))}
      </select>
      <label className="field-label" htmlFor={`${id}-model`}>
        Modelo
      </label>
      <input
        id={`${id}-model`}
        list={`${id}-models`}
        placeholder={modelPlaceholder(form.type, true)}
        disabled={busy}
        value={form.model}
        onChange={(e) => set({ model: e.target.value })}
      />
      <datalist id={`${id}-models`}>
        {modelOptions([], form.type, "").map((m) => (
          <option key={m} value={m} />
        ))}
      </datalist>
      {form.type !== "anthropic" && (
        <>
          <label className="field-label" htmlFor={`${id}-base`}>
            URL base
          </label>
          <input id={`${id}-base`} placeholder={VELQA_DEFAULT_BASE} disabled={busy} value={form.base_url} onChange={(e) => set({ base_url: e.target.value })} />
        </>
      )}
      <label className="field-label" htmlFor={`${id}-token`}>
        Chave de API (opcional agora)
      </label>
      <input
        id={`${id}-token`}
        type="password"
        autoComplete="off"
        placeholder="Cole a chave"
        disabled={busy}
        value={form.token}
        onChange={(e) => set({ token: e.target.value })}
      />
      <div className="row-buttons">
        <button type="button" className="btn" disabled={busy} onClick={onCancel}>
          Cancelar
        </button>
        <button type="button" className="btn primary" disabled={busy} onClick={onAdd}>
          Adicionar provedor
        </button>
      </div>
    </div>
  );
}
