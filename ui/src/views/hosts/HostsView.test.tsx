// @vitest-environment jsdom
// The hosts view in jsdom against a scripted backend: the opening pull and the pending-sync retry
// while the sync calls are missing ("Method not found") and once they answer.
import { act } from "react";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { answerAsk, waitAsk } from "../../ask/testing";
import type { ViewApi } from "../api";
import { PrefsProvider } from "../../PrefsProvider";
import type { Call } from "../../useAuth";
import { RecordsProvider } from "../records";
import { HostsView } from "./HostsView";
import { mountBox, unmountBox } from "../../mountBox.testing";

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const HOST = {
  id: 7, label: "web-01", address: "10.1.1.1", protocol: "ssh", notes: "", port: 22, username: "ana", identity_id: 1,
  group: null, group_id: null, startup_snippet_id: null, tag_ids: [], jump_host_id: null, jump_host_label: null, has_wg_config: false,
};
const NOT_FOUND = { code: -32601, message: "Method not found" };

let root: Root;
let box: HTMLDivElement;
let calls: string[];
let syncServed: boolean;

const call = (async (method: string) => {
  calls.push(method);
  if (method === "vault.list") return [HOST];
  if (method === "vault.delete_host") return { ok: true, sync: { synced: false, pending: true } };
  if (method === "probe.hosts") return { results: { "7": true } };
  if (method.startsWith("sync.")) {
    if (!syncServed) throw NOT_FOUND;
    return { ok: true };
  }
  throw NOT_FOUND;
}) as Call;

const api: ViewApi = { openHost: () => {}, syncQuickAccess: () => {}, isFavorite: () => false, toggleFavorite: () => {}, sessions: [], currentEmail: "" };

async function settle() {
  for (let i = 0; i < 5; i++) await act(async () => await new Promise((r) => setTimeout(r, 0)));
}
const text = () => box.textContent ?? "";
const button = (label: string) => [...box.querySelectorAll("button")].find((b) => b.textContent === label)!;

beforeEach(() => {
  calls = [];
  ({ box, root } = mountBox());
});
afterEach(() => {
  unmountBox({ box, root });
});

async function mount() {
  await act(async () =>
    root.render(
      <PrefsProvider call={call}>
        <RecordsProvider call={call}>
          <HostsView api={api} />
        </RecordsProvider>
      </PrefsProvider>,
    ),
  );
  await settle();
}

describe("pending sync", () => {
  it.each([
    [false, "Sincronização falhou: Method not found", "Sincronização falhou: Method not found"],
    [true, null, null],
  ])("sync served %s: opening pull shows %j, retry shows %j", async (served, pullText, retryText) => {
    syncServed = served;
    await mount();
    expect(calls.filter((c) => c === "sync.pull")).toHaveLength(1);
    expect(text()).toContain("web-01");
    expect(box.querySelector(".banner.warning")?.textContent ?? null).toBe(pullText);
    expect(box.querySelector('.dot[data-reach="up"]')).not.toBeNull();

    await act(async () => button("🗑").click());
    expect(await waitAsk()).toBe('Excluir o host "web-01"?');
    await answerAsk(true);
    await settle();
    expect(box.querySelector("[data-banner] span")?.textContent).toBe("Excluído localmente; sincronização pendente.");
    calls = [];
    await act(async () => button("↻ Tentar novamente").click());
    await settle();
    expect(calls.slice(0, 2)).toEqual(served ? ["sync.push", "sync.pull"] : ["sync.push"]);
    expect(box.querySelector("[data-banner] span")?.textContent ?? null).toBe(retryText);
    if (!served) expect(button("↻ Tentar novamente").disabled).toBe(false);
  });
});
