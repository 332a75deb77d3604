// @vitest-environment jsdom
// The provider card in jsdom against a scripted backend: which key slots a removal clears, what a
// save sends, and the event that tells the chat panel.
import { act } from "react";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { answerAsk, askShown, askedText } from "../../../ask/testing";
import { PrefsProvider } from "../../../PrefsProvider";
import type { Call } from "../../../useAuth";
import { ProviderCard } from "./ProviderCard";
import { AGENT_PREFS_CHANGED } from "../../api";
import type { ProviderInfo } from "./providers";
import { mountBox, unmountBox } from "../../../mountBox.testing";

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const p = (name: string, slot: string, key: boolean): ProviderInfo => ({
  name, type: "openai-compatible", model: "gpt-4o", base_url: "https://api.openai.com/v1", api_key_env: slot, key_present: key,
});

let root: Root;
let box: HTMLDivElement;
let calls: { method: string; params: Record<string, unknown> }[];
let providers: ProviderInfo[];
let events: number;
const onChanged = () => events++;

const call = (async (method: string, params: Record<string, unknown> = {}) => {
  calls.push({ method, params });
  if (method === "settings.get") return {};
  if (method === "agent.providers") return { providers, default_provider: providers[0]?.name ?? "", read_lines: 100 };
  if (method === "settings.set") {
    const agent = (params.prefs as { agent: { providers: ProviderInfo[] } }).agent;
    providers = agent.providers.map((e) => ({ ...e, base_url: e.base_url ?? null, key_present: providers.find((x) => x.name === e.name)?.key_present ?? false }));
    return {};
  }
  if (method === "agent.clear_key") return { ok: true, key_present: false };
  throw { code: -32601, message: "Method not found" };
}) as Call;

const wait = () => act(async () => await new Promise((r) => setTimeout(r, 0)));
const cardOf = (name: string) => box.querySelector(`[data-provider="${name}"]`)!;
const removeButton = (name: string) => cardOf(name).querySelector<HTMLButtonElement>('button[title="Remover provedor"]')!;

beforeEach(() => {
  calls = [];
  events = 0;
  ({ box, root } = mountBox());
  window.addEventListener(AGENT_PREFS_CHANGED, onChanged);
});
afterEach(() => {
  unmountBox({ box, root });
  window.removeEventListener(AGENT_PREFS_CHANGED, onChanged);
});

async function mount() {
  await act(async () =>
    root.render(
      <PrefsProvider call={call}>
        <ProviderCard />
      </PrefsProvider>,
    ),
  );
  for (let i = 0; i < 5; i++) await wait();
}

async function remove(name: string) {
  await act(async () => removeButton(name).click());
  // The only provider is refused before any question.
  if (askShown()) {
    expect(askedText()).toBe(`Remover o provedor "${name}"?`);
    await answerAsk(true);
  }
  for (let i = 0; i < 8; i++) await wait();
}

describe("removing a provider", () => {
  it.each([
    ["clears its own key", [p("A", "A_API_KEY", true), p("B", "B_API_KEY", true)], "A", ["A_API_KEY"]],
    ["clears nothing without a key", [p("A", "A_API_KEY", false), p("B", "B_API_KEY", true)], "A", []],
    ["keeps a key another provider names", [p("A", "SHARED_KEY", true), p("B", "SHARED_KEY", true)], "A", []],
  ])("%s", async (_what, list, name, cleared) => {
    providers = list;
    await mount();
    await remove(name);
    const saved = calls.find((c) => c.method === "settings.set")!.params.prefs as { agent: { providers: { name: string }[] } };
    expect(saved.agent.providers.map((e) => e.name)).toEqual(list.filter((x) => x.name !== name).map((x) => x.name));
    expect(calls.filter((c) => c.method === "agent.clear_key").map((c) => c.params.key_id)).toEqual(cleared);
    expect(cardOf(name)).toBeNull();
    expect(events).toBeGreaterThan(0);
  });

  it("refuses to remove the only provider", async () => {
    providers = [p("A", "A_API_KEY", true)];
    await mount();
    await remove("A");
    expect(box.textContent).toContain("Mantenha ao menos um provedor.");
    expect(calls.filter((c) => c.method === "settings.set" || c.method === "agent.clear_key")).toEqual([]);
  });
});
