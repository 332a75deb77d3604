// The AI provider card in the settings' "Agente" tab against the built page, the real backend (its AI
// clients sent to an OpenAI-compatible double) and the cloud API double: a provider added with a key,
// its models listed from the double, the key replaced and removed, two providers whose names give one
// key slot keeping their own keys, and the add form's refusals.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import {
  AI_SIDECAR_BIN,
  answerQuestion,
  cleanupAll,
  launchBrowser,
  openPage,
  shot,
  startAiDouble,
  startCloudDouble,
  startSidecar,
  startStaticServer,
} from "./lib.mjs";
import { signIn } from "./term_lib.mjs";

const EMAIL = "agente@quorvane.test";
const PASSWORD = "agente-senha-123";
const OPENAI_BASE = "https://api.openai.com/v1";

let ctx, site, cloud, ai, sc, page;
before(async () => {
  if (!fs.existsSync(AI_SIDECAR_BIN)) return;
  site = await startStaticServer();
  ctx = await launchBrowser();
  cloud = await startCloudDouble();
  await cloud.account({ email: EMAIL, password: PASSWORD });
  ai = await startAiDouble("openai");
  sc = await startSidecar({ apiBaseUrl: cloud.baseUrl, bin: AI_SIDECAR_BIN, args: [ai.ca, String(ai.port)] });
  page = await openPage(ctx, site.url, { port: sc.port, token: sc.token });
  page.setDefaultTimeout(15000);
  await signIn(page, EMAIL, PASSWORD);
});
after(async () => {
  await cleanupAll();
});

const settings = () => page.locator(".provider-settings");
const card = (name) => settings().locator(`.provider-card[data-provider="${name}"]`);
const notice = (text) => settings().locator(".provider-notice", { hasText: text });
const keySlots = () => {
  const file = path.join(sc.home, ".quorvane", "agent_keys.json");
  return fs.existsSync(file) ? Object.keys(JSON.parse(fs.readFileSync(file, "utf8"))).sort() : [];
};
/** Waits (up to 10 s) until the key store holds exactly `expected` slots. */
async function slotsBecome(expected) {
  const end = Date.now() + 10000;
  while (JSON.stringify(keySlots()) !== JSON.stringify(expected) && Date.now() < end) await page.waitForTimeout(50);
  assert.deepEqual(keySlots(), expected);
}
/** The Authorization headers of the double's model-list requests since the last clear. */
async function listAuths() {
  const reqs = await ai.requests();
  return reqs.filter((r) => r.method === "GET" && r.path.endsWith("/models")).map((r) => r.headers.Authorization);
}

async function openAgentTab() {
  await page.locator(".sidebar > .item").filter({ has: page.locator("span", { hasText: /^Settings$/ }) }).click();
  await page.getByRole("tab", { name: "Agente", exact: true }).click();
  await settings().waitFor();
}

/** Fills and submits the add form. */
async function addProvider({ name, type = "OpenAI-compatible", model, base = "", key = "" }) {
  await settings().getByRole("button", { name: "+ Adicionar provedor" }).click();
  const form = settings().locator(".provider-add");
  await form.getByText("Novo provedor", { exact: true }).waitFor();
  await form.getByLabel("Nome", { exact: true }).fill(name);
  await form.getByLabel("Tipo", { exact: true }).selectOption({ label: type });
  await form.getByLabel("Modelo", { exact: true }).fill(model);
  if (type !== "Anthropic") await form.getByLabel("URL base", { exact: true }).fill(base);
  await form.getByLabel("Chave de API (opcional agora)", { exact: true }).fill(key);
  await form.getByRole("button", { name: "Adicionar provedor", exact: true }).click();
}

async function listModels(name, expectedButton = "↻ Recarregar") {
  await card(name).getByRole("button", { name: /^(Carregar modelos|↻ Recarregar)$/ }).click();
  await card(name).getByRole("button", { name: expectedButton, exact: true }).waitFor();
}

const datalist = (name) => card(name).locator("datalist option").evaluateAll((os) => os.map((o) => o.value));

describe("AI provider card", { skip: !fs.existsSync(AI_SIDECAR_BIN) && `${AI_SIDECAR_BIN} not built` }, () => {
  it("adds a provider with a key, lists its models, replaces and removes the key", async () => {
    await openAgentTab();
    await card("VELQA").getByText("padrão", { exact: true }).waitFor();
    await card("VELQA").getByText("Para usar o VELQA, crie sua conta gratuita e gere a chave de API em", { exact: false }).waitFor();
    assert.equal(await card("Anthropic").getByRole("button", { name: "Carregar modelos" }).getAttribute("title"), "Salve a chave de API para listar os modelos");
    await shot(page, "providers-defaults");

    await addProvider({ name: "OpenAI casa", model: "gpt-4o", base: OPENAI_BASE, key: "sk-primeira" });
    await notice('Provedor "OpenAI casa" adicionado.').waitFor();
    await card("OpenAI casa").getByText("✓ chave no cofre", { exact: true }).waitFor();
    assert.equal(await card("OpenAI casa").getByText("OpenAI-compatible", { exact: true }).count(), 1);
    assert.deepEqual(keySlots(), ["OPENAI_CASA_API_KEY"]);

    // The models come from the double, with the stored key.
    await ai.setModels(["gpt-double-1", "gpt-double-2"]);
    await ai.clearRequests();
    await listModels("OpenAI casa");
    assert.deepEqual(await listAuths(), ["Bearer sk-primeira"]);
    const options = await datalist("OpenAI casa");
    assert.deepEqual(options.slice(0, 3), ["gpt-double-1", "gpt-double-2", "gpt-4o"]);
    await shot(page, "providers-models-listed");

    // A new key replaces the stored one.
    const keyField = card("OpenAI casa").getByLabel("Chave de API de OpenAI casa");
    assert.equal(await keyField.getAttribute("placeholder"), "•••••••• (chave salva — cole para substituir)");
    await keyField.fill("  sk-segunda  ");
    await card("OpenAI casa").getByRole("button", { name: "Atualizar", exact: true }).click();
    await notice("Chave salva (cifrada no cofre).").waitFor();
    assert.equal(await keyField.inputValue(), "");
    await ai.clearRequests();
    await listModels("OpenAI casa");
    assert.deepEqual(await listAuths(), ["Bearer sk-segunda"]);

    // Removing it leaves the provider without key and without listing.
    await card("OpenAI casa").getByRole("button", { name: "Remover chave", exact: true }).click();
    await notice("Chave removida.").waitFor();
    await card("OpenAI casa").getByText("⚠ sem chave", { exact: true }).waitFor();
    const listBtn = card("OpenAI casa").getByRole("button", { name: "↻ Recarregar" });
    assert.equal(await listBtn.isDisabled(), true);
    assert.equal(await listBtn.getAttribute("title"), "Salve a chave de API para listar os modelos");
    assert.deepEqual(keySlots(), []);
    await shot(page, "providers-key-removed");

    // A changed model is saved with "Salvar alterações".
    await card("OpenAI casa").getByLabel("Modelo", { exact: true }).fill("gpt-double-2");
    await card("OpenAI casa").getByRole("button", { name: "Salvar alterações" }).click();
    await notice("Provedor atualizado.").waitFor();
    await card("OpenAI casa").getByRole("button", { name: "Salvar alterações" }).waitFor({ state: "detached" });
    const stored = await page.evaluate(() => window.__qvCall("agent.providers", {}));
    assert.equal(stored.providers.find((p) => p.name === "OpenAI casa").model, "gpt-double-2");
  });

  it("keeps separate keys for two providers whose names give one slot", async () => {
    await addProvider({ name: "openai key", model: "gpt-4o", base: OPENAI_BASE, key: "sk-um" });
    await notice('Provedor "openai key" adicionado.').waitFor();
    await addProvider({ name: "openai-key", model: "gpt-4o", base: OPENAI_BASE, key: "sk-dois" });
    await notice('Provedor "openai-key" adicionado.').waitFor();
    assert.deepEqual(keySlots(), ["OPENAI_KEY", "OPENAI_KEY_2"]);

    await ai.clearRequests();
    await listModels("openai key");
    await listModels("openai-key");
    assert.deepEqual(await listAuths(), ["Bearer sk-um", "Bearer sk-dois"]);
    await shot(page, "providers-two-slots");

    // Removing one leaves the other's key in place.
    await card("openai key").getByTitle("Remover provedor").click();
    assert.equal((await answerQuestion(page)).text, 'Remover o provedor "openai key"?');
    await card("openai key").waitFor({ state: "detached" });
    await slotsBecome(["OPENAI_KEY_2"]);
    await card("openai-key").getByText("✓ chave no cofre", { exact: true }).waitFor();
    await ai.clearRequests();
    await listModels("openai-key");
    assert.deepEqual(await listAuths(), ["Bearer sk-dois"]);
  });

  it("refuses a repeated name and an address without scheme, and an unofficial host cannot list models", async () => {
    const before = await page.evaluate(() => window.__qvCall("agent.providers", {}));
    await addProvider({ name: "anthropic", type: "Anthropic", model: "claude-opus-4-8" });
    await notice("Já existe um provedor com esse nome.").waitFor();
    await settings().locator(".provider-add").getByLabel("Nome", { exact: true }).fill("Sem esquema");
    await settings().locator(".provider-add").getByLabel("Tipo", { exact: true }).selectOption({ label: "OpenAI-compatible" });
    await settings().locator(".provider-add").getByLabel("URL base", { exact: true }).fill("api.openai.com/v1");
    await settings().locator(".provider-add").getByRole("button", { name: "Adicionar provedor", exact: true }).click();
    await notice("Informe a URL base (https://…).").waitFor();
    const afterRefusals = await page.evaluate(() => window.__qvCall("agent.providers", {}));
    assert.deepEqual(afterRefusals.providers, before.providers, "a refused form changes nothing");
    await settings().locator(".provider-add").getByRole("button", { name: "Cancelar", exact: true }).click();

    await addProvider({ name: "Local", model: "llama", base: "https://llm.example.com/v1", key: "sk-local" });
    await notice('Provedor "Local" adicionado.').waitFor();
    await ai.clearRequests();
    await card("Local").getByRole("button", { name: "Carregar modelos" }).click();
    await notice("Endpoint não-oficial não permite listar modelos — digite o modelo manualmente.").waitFor();
    assert.deepEqual(await listAuths(), [], "nothing reached a service");
    await shot(page, "providers-unofficial");

    // The line count is clamped and saved on leaving the field.
    const lines = settings().getByLabel("👁 Linhas lidas do terminal focado");
    await lines.fill("500");
    assert.equal(await lines.inputValue(), "200");
    await lines.blur();
    await page.waitForFunction(async () => (await window.__qvCall("agent.providers", {})).read_lines === 200);

    // The VELQA entry always comes back after a removal, without the key it had.
    await card("VELQA").getByLabel("Chave de API de VELQA").fill("vk-velqa");
    await card("VELQA").getByRole("button", { name: "Salvar chave", exact: true }).click();
    await card("VELQA").getByText("✓ chave no cofre", { exact: true }).waitFor();
    assert.ok(keySlots().includes("VELQA_API_KEY"));
    await card("VELQA").getByTitle("Remover provedor").click();
    await answerQuestion(page);
    await card("VELQA").getByText("⚠ sem chave", { exact: true }).waitFor();
    await slotsBecome(["LOCAL_API_KEY", "OPENAI_KEY_2"]);
    assert.deepEqual(page.problems, [], "no console errors");
  });
});
