// The AI provider card's decisions: provider types and model suggestions, key slots, the form checks,
// the saved list and the notices for failed calls.
import type { Provider } from "../../../prefs";
import { NOT_CONNECTED } from "../../../rpc";

/** One provider as `agent.providers` lists it. */
export type ProviderInfo = {
  name: string;
  type: string;
  model: string;
  base_url: string | null;
  api_key_env: string;
  key_present: boolean;
};

/** The provider types, in the order the form offers them. */
export const PROVIDER_TYPES: readonly { value: string; label: string }[] = [
  { value: "anthropic", label: "Anthropic" },
  { value: "openai-compatible", label: "OpenAI-compatible" },
  { value: "velqa", label: "VELQA (Dornik)" },
];

/** The label shown for a provider type (OpenAI-compatible for anything unlisted). */
export function typeLabel(type: string): string {
  if (type === "anthropic") return "Anthropic";
  if (type === "velqa") return "VELQA (Dornik)";
  return "OpenAI-compatible";
}

export const MODEL_SUGGESTIONS: Readonly<Record<string, readonly string[]>> = {
  anthropic: ["claude-opus-4-8", "claude-sonnet-4-6", "claude-haiku-4-5-20251001"],
  "openai-compatible": ["gpt-4o", "gpt-4o-mini", "gpt-4.1", "o3", "o4-mini"],
  velqa: ["Quorvane:latest@srv2"],
};

/** The model field's placeholder; the add form leaves out the "(modelo@servidor)" hint. */
export function modelPlaceholder(type: string, inForm = false): string {
  if (type === "anthropic") return "claude-opus-4-8";
  if (type === "velqa") return inForm ? "ex.: Quorvane:latest@srv2" : "ex.: Quorvane:latest@srv2 (modelo@servidor)";
  return "ex.: gpt-4o";
}

/** The model field's list: the listed models, the type's suggestions, then the current text; no repeats or blanks. */
export function modelOptions(listed: readonly string[], type: string, current: string): string[] {
  const out: string[] = [];
  for (const m of [...listed, ...(MODEL_SUGGESTIONS[type] ?? []), current]) if (m && !out.includes(m)) out.push(m);
  return out;
}

/** Characters of the name kept in a key slot (the backend's slots hold at most 64). */
const SLOT_NAME_MAX = 50;

/** The key slot a provider's name gives, before it is made unique. */
export function slotFromName(name: string): string {
  let s = name
    .toUpperCase()
    .replace(/[^A-Z0-9]+/g, "_")
    .replace(/^_+|_+$/g, "")
    .slice(0, SLOT_NAME_MAX);
  if (!s) s = "PROVIDER";
  return s.endsWith("_KEY") ? s : `${s}_API_KEY`;
}

/**
 * The key slot of a new provider: the name's slot, or, when another provider already names that slot,
 * the slot followed by "_2", "_3"… up to the first one that is free, so two providers never share a key.
 */
export function newProviderSlot(name: string, taken: readonly string[]): string {
  const base = slotFromName(name);
  if (!taken.includes(base)) return base;
  for (let n = 2; ; n++) {
    const s = `${base}_${n}`;
    if (!taken.includes(s)) return s;
  }
}

/** Whether a base address carries an http or https scheme. */
const hasScheme = (url: string) => url.startsWith("http://") || url.startsWith("https://");

export type AddForm = { name: string; type: string; model: string; base_url: string; token: string };

export const EMPTY_ADD_FORM: AddForm = { name: "", type: "openai-compatible", model: "", base_url: "", token: "" };

/** The refusal of the add form, or null when it may be added. */
export function addFormError(form: AddForm, providers: readonly ProviderInfo[]): string | null {
  const name = form.name.trim();
  if (!name) return "Dê um nome ao provedor.";
  if (providers.some((p) => p.name.toLowerCase() === name.toLowerCase())) return "Já existe um provedor com esse nome.";
  if (!form.model.trim()) return "Informe o modelo.";
  if (form.type === "openai-compatible" && !hasScheme(form.base_url.trim())) return "Informe a URL base (https://…).";
  return null;
}

/** The entry the add form appends (the base address only for OpenAI-compatible providers). */
export function newEntry(form: AddForm, providers: readonly ProviderInfo[]): Provider {
  const entry: Provider = {
    name: form.name.trim(),
    type: form.type,
    model: form.model.trim(),
    api_key_env: newProviderSlot(
      form.name.trim(),
      providers.map((p) => p.api_key_env),
    ),
  };
  if (form.type === "openai-compatible") entry.base_url = form.base_url.trim();
  return entry;
}

/** A listed provider as the preferences store it (`base_url` only when it has one). */
export function storedEntry(p: ProviderInfo): Provider {
  const e: Provider = { name: p.name, type: p.type, model: p.model, api_key_env: p.api_key_env };
  if (p.base_url) e.base_url = p.base_url;
  return e;
}

/** Whether a provider's edited model or (OpenAI-compatible only) base address differs from the stored one. */
export function hasEdits(p: ProviderInfo, model: string, baseUrl: string): boolean {
  if (model.trim() !== p.model.trim()) return true;
  return p.type === "openai-compatible" && baseUrl.trim() !== (p.base_url ?? "").trim();
}

/** The refusal of a provider's edits, or null when they may be saved. */
export function editError(p: ProviderInfo, model: string, baseUrl: string): string | null {
  if (!model.trim()) return "Informe o modelo.";
  if (p.type === "openai-compatible" && !hasScheme(baseUrl.trim())) return "Informe a URL base (https://…).";
  return null;
}

/** The list with one provider's model (and, for OpenAI-compatible, its base address) replaced. */
export function editedList(providers: readonly ProviderInfo[], name: string, model: string, baseUrl: string): Provider[] {
  return providers.map((p) => {
    const e = storedEntry(p);
    if (p.name !== name) return e;
    e.model = model.trim();
    if (p.type === "openai-compatible") e.base_url = baseUrl.trim();
    return e;
  });
}

/**
 * The key slot to clear when `name` is removed: its slot when a key is there and no remaining provider
 * names the same slot, else none.
 */
export function slotToClear(providers: readonly ProviderInfo[], name: string): string | null {
  const gone = providers.find((p) => p.name === name);
  if (!gone || !gone.key_present) return null;
  const shared = providers.some((p) => p.name !== name && p.api_key_env === gone.api_key_env);
  return shared ? null : gone.api_key_env;
}

/** The read-line count typed in its field: a whole number within 0 and 200; text that is no number gives 0. */
export function readLinesValue(text: string): number {
  const n = Math.trunc(Number(text));
  if (!Number.isFinite(n)) return 0;
  return Math.min(200, Math.max(0, n));
}

/** The notice for a failed `agent.list_models`, by the error's message. */
export function listModelsNotice(message: string): string {
  switch (message) {
    case "no_api_key":
      return "Salve a chave de API primeiro para listar os modelos.";
    case "not_authenticated":
      return "Faça login para listar os modelos.";
    case "egress_denied":
      return "Endpoint não-oficial não permite listar modelos — digite o modelo manualmente.";
    case "Method not found":
      return "Listagem de modelos indisponível nesta versão — digite manualmente.";
    case NOT_CONNECTED:
      return "Serviço local indisponível — digite o modelo manualmente.";
    default:
      return "Não foi possível listar os modelos deste provedor — digite manualmente.";
  }
}

/** The notice for a failed `agent.set_key` or `agent.clear_key`. */
export function keyFailureNotice(message: string): string {
  return message === "not_authenticated" ? "Faça login para guardar a chave no cofre." : "Falha ao guardar a chave.";
}
