// The "Agente" settings' form for a new provider: name, type, model, base address and an optional key.
import { useId } from "react";
import { PROVIDER_TYPES, modelOptions, modelPlaceholder, type AddForm } from "./providers";
import { VELQA_DEFAULT_BASE } from "./useProviderList";

export type FormProps = { form: AddForm; busy: boolean; onChange: (f: AddForm) => void; onCancel: () => void; onAdd: () => void };

export function AddProviderForm({ form, busy, onChange, onCancel, onAdd }: FormProps) {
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
