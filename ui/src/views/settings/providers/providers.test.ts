import { describe, expect, it } from "vitest";
import { NOT_CONNECTED } from "../../../rpc";
import {
  EMPTY_ADD_FORM,
  addFormError,
  editError,
  editedList,
  hasEdits,
  keyFailureNotice,
  listModelsNotice,
  modelOptions,
  modelPlaceholder,
  newEntry,
  newProviderSlot,
  readLinesValue,
  slotFromName,
  slotToClear,
  typeLabel,
  type ProviderInfo,
} from "./providers";

const info = (p: Partial<ProviderInfo> & { name: string }): ProviderInfo => ({
  type: "openai-compatible",
  model: "gpt-4o",
  base_url: null,
  api_key_env: "X_API_KEY",
  key_present: false,
  ...p,
});

const VELQA = info({ name: "VELQA", type: "velqa", model: "Quorvane:latest@srv2", api_key_env: "VELQA_API_KEY", base_url: "https://v/api", key_present: true });
const ANTHROPIC = info({ name: "Anthropic", type: "anthropic", model: "claude-opus-4-8", api_key_env: "ANTHROPIC_API_KEY" });
const OPENAI = info({ name: "Meu", base_url: "https://api.openai.com/v1", api_key_env: "MEU_API_KEY", key_present: true });

describe("key slots", () => {
  it.each([
    ["Meu provedor", "MEU_PROVEDOR_API_KEY"],
    ["openai key", "OPENAI_KEY"],
    ["openai-key", "OPENAI_KEY"],
    ["  --x--  ", "X_API_KEY"],
    ["éàç", "PROVIDER_API_KEY"],
    ["!!!", "PROVIDER_API_KEY"],
    ["a".repeat(80), "A".repeat(50) + "_API_KEY"],
    ["b".repeat(46) + " key", "B".repeat(46) + "_KEY"],
    ["gpt4 2025", "GPT4_2025_API_KEY"],
  ])("%j gives %s", (name, slot) => {
    expect(slotFromName(name)).toBe(slot);
    expect(slot).toMatch(/^[A-Z0-9_]{1,64}$/);
  });

  it.each([
    // Two names that give one slot get two slots.
    ["openai-key", ["VELQA_API_KEY", "OPENAI_KEY"], "OPENAI_KEY_2"],
    ["openai key", ["OPENAI_KEY", "OPENAI_KEY_2"], "OPENAI_KEY_3"],
    ["Velqa api key", ["VELQA_API_KEY"], "VELQA_API_KEY_2"],
    ["Meu provedor", ["VELQA_API_KEY"], "MEU_PROVEDOR_API_KEY"],
    ["z".repeat(90), ["Z".repeat(50) + "_API_KEY"], "Z".repeat(50) + "_API_KEY_2"],
  ])("a new %j beside %j gets %s", (name, taken, slot) => {
    expect(newProviderSlot(name, taken)).toBe(slot);
    expect(slot).toMatch(/^[A-Z0-9_]{1,64}$/);
  });

  it("a provider added beside one whose slot its name gives does not share that slot", () => {
    const first = info({ name: "openai key", api_key_env: "OPENAI_KEY" });
    const e = newEntry({ ...EMPTY_ADD_FORM, name: "openai-key", model: "gpt-4o", base_url: "https://api.openai.com/v1" }, [VELQA, first]);
    expect(e.api_key_env).not.toBe(first.api_key_env);
  });
});

describe("removing a provider", () => {
  it.each([
    ["its own key", [VELQA, OPENAI], "Meu", "MEU_API_KEY"],
    ["no key stored", [VELQA, ANTHROPIC], "Anthropic", null],
    ["velqa's key", [VELQA, ANTHROPIC], "VELQA", "VELQA_API_KEY"],
    ["a slot another provider still names", [VELQA, OPENAI, info({ name: "Outro", api_key_env: "MEU_API_KEY", key_present: true })], "Meu", null],
    ["unknown name", [VELQA], "Nada", null],
  ])("%s", (_what, list, name, slot) => {
    expect(slotToClear(list as ProviderInfo[], name as string)).toBe(slot);
  });
});

describe("add form", () => {
  const list = [VELQA, ANTHROPIC];
  it.each([
    [{ name: "  " }, "Dê um nome ao provedor."],
    [{ name: "anthropic", model: "x" }, "Já existe um provedor com esse nome."],
    [{ name: " velqa ", model: "x" }, "Já existe um provedor com esse nome."],
    [{ name: "Novo", model: "  " }, "Informe o modelo."],
    [{ name: "Novo", model: "gpt-4o", base_url: "api.openai.com/v1" }, "Informe a URL base (https://…)."],
    [{ name: "Novo", model: "gpt-4o", base_url: "ftp://api.openai.com" }, "Informe a URL base (https://…)."],
    [{ name: "Novo", model: "gpt-4o", base_url: " https://api.openai.com/v1 " }, null],
    [{ name: "Novo", model: "gpt-4o", base_url: "http://localhost:8080" }, null],
    [{ name: "Novo", type: "anthropic", model: "claude-opus-4-8" }, null],
    [{ name: "Novo", type: "velqa", model: "m@s" }, null],
  ])("%j → %s", (patch, err) => {
    expect(addFormError({ ...EMPTY_ADD_FORM, ...patch }, list)).toBe(err);
  });

  it.each([
    [{ name: " Meu provedor ", model: " gpt-4o ", base_url: " https://api.openai.com/v1 " }, { name: "Meu provedor", type: "openai-compatible", model: "gpt-4o", api_key_env: "MEU_PROVEDOR_API_KEY", base_url: "https://api.openai.com/v1" }],
    [{ name: "Claude", type: "anthropic", model: "claude-sonnet-4-6", base_url: "https://x" }, { name: "Claude", type: "anthropic", model: "claude-sonnet-4-6", api_key_env: "CLAUDE_API_KEY" }],
    [{ name: "V2", type: "velqa", model: "m@s", base_url: "https://x" }, { name: "V2", type: "velqa", model: "m@s", api_key_env: "V2_API_KEY" }],
  ])("entry of %j", (patch, entry) => {
    expect(newEntry({ ...EMPTY_ADD_FORM, ...patch }, list)).toEqual(entry);
  });
});

describe("editing a provider", () => {
  it.each([
    [OPENAI, "gpt-4o", "https://api.openai.com/v1", false],
    [OPENAI, " gpt-4o ", " https://api.openai.com/v1 ", false],
    [OPENAI, "o3", "https://api.openai.com/v1", true],
    [OPENAI, "gpt-4o", "https://other/v1", true],
    [VELQA, "Quorvane:latest@srv2", "https://elsewhere/api", false],
    [VELQA, "outro@srv1", "https://v/api", true],
    [ANTHROPIC, "claude-opus-4-8", "x", false],
  ])("%j model %j base %j: changed %s", (p, model, base, changed) => {
    expect(hasEdits(p, model, base)).toBe(changed);
  });

  it.each([
    [OPENAI, "", "https://a", "Informe o modelo."],
    [OPENAI, "o3", "a.b", "Informe a URL base (https://…)."],
    [OPENAI, "o3", "https://a", null],
    [VELQA, "m", "", null],
    [ANTHROPIC, "m", "", null],
  ])("%j %j %j → %s", (p, model, base, err) => expect(editError(p, model, base)).toBe(err));

  it("replaces the model of one provider, and the base address only for OpenAI-compatible ones", () => {
    const list = [VELQA, ANTHROPIC, OPENAI];
    expect(editedList(list, "Meu", " o3 ", " https://api.openai.com/v2 ")).toEqual([
      { name: "VELQA", type: "velqa", model: "Quorvane:latest@srv2", api_key_env: "VELQA_API_KEY", base_url: "https://v/api" },
      { name: "Anthropic", type: "anthropic", model: "claude-opus-4-8", api_key_env: "ANTHROPIC_API_KEY" },
      { name: "Meu", type: "openai-compatible", model: "o3", api_key_env: "MEU_API_KEY", base_url: "https://api.openai.com/v2" },
    ]);
    expect(editedList(list, "VELQA", "p@s", "https://elsewhere")[0]).toEqual({
      name: "VELQA",
      type: "velqa",
      model: "p@s",
      api_key_env: "VELQA_API_KEY",
      base_url: "https://v/api",
    });
  });
});

describe("texts", () => {
  it.each([
    ["anthropic", "Anthropic", "claude-opus-4-8", "claude-opus-4-8"],
    ["velqa", "VELQA (Dornik)", "ex.: Quorvane:latest@srv2 (modelo@servidor)", "ex.: Quorvane:latest@srv2"],
    ["openai-compatible", "OpenAI-compatible", "ex.: gpt-4o", "ex.: gpt-4o"],
    ["other", "OpenAI-compatible", "ex.: gpt-4o", "ex.: gpt-4o"],
  ])("%s", (type, label, ph, formPh) => {
    expect(typeLabel(type)).toBe(label);
    expect(modelPlaceholder(type)).toBe(ph);
    expect(modelPlaceholder(type, true)).toBe(formPh);
  });

  it.each([
    [[], "velqa", "", ["Quorvane:latest@srv2"]],
    [["a", "b", "a", ""], "openai-compatible", "gpt-4o", ["a", "b", "gpt-4o", "gpt-4o-mini", "gpt-4.1", "o3", "o4-mini"]],
    [["claude-opus-4-8"], "anthropic", "mine", ["claude-opus-4-8", "claude-sonnet-4-6", "claude-haiku-4-5-20251001", "mine"]],
  ])("model options of %j %s %j", (listed, type, cur, out) => expect(modelOptions(listed, type, cur)).toEqual(out));

  it.each([
    ["no_api_key", "Salve a chave de API primeiro para listar os modelos."],
    ["not_authenticated", "Faça login para listar os modelos."],
    ["egress_denied", "Endpoint não-oficial não permite listar modelos — digite o modelo manualmente."],
    ["Method not found", "Listagem de modelos indisponível nesta versão — digite manualmente."],
    [NOT_CONNECTED, "Serviço local indisponível — digite o modelo manualmente."],
    ["provider_failed", "Não foi possível listar os modelos deste provedor — digite manualmente."],
  ])("list failure %s", (m, t) => expect(listModelsNotice(m)).toBe(t));

  it.each([
    ["not_authenticated", "Faça login para guardar a chave no cofre."],
    ["validation_error", "Falha ao guardar a chave."],
  ])("key failure %s", (m, t) => expect(keyFailureNotice(m)).toBe(t));

  it.each([
    ["500", 200],
    ["-3", 0],
    ["42", 42],
    ["12.7", 12],
    ["abc", 0],
    ["", 0],
  ])("read lines %j → %d", (t, n) => expect(readLinesValue(t)).toBe(n));
});
