// One provider's card in the "Agente" settings: its name, type and default mark, the model (with the
// provider's model list), the base address, the key in the vault, and "Salvar alterações".
import { useId } from "react";
import { getBridge } from "../../../bridge";
import { VELQA_SIGNUP_URL } from "../../../settings";
import { hasEdits, modelOptions, modelPlaceholder, typeLabel, type ProviderInfo } from "./providers";
import { VELQA_DEFAULT_BASE, type ModelList } from "./useProviderList";

export type EntryProps = {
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

export function ProviderEntry(x: EntryProps) {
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

