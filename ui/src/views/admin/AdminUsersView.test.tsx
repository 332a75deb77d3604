// @vitest-environment jsdom
// The administration view in jsdom against a scripted backend whose list answers the test releases
// one by one: an answer for the list the user already left is never shown, and the delete dialog
// sends the stored e-mail whatever case was typed.
import { act } from "react";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { ViewApi } from "../api";
import { PrefsProvider } from "../../PrefsProvider";
import type { Call } from "../../useAuth";
import { AdminUsersView } from "./AdminUsersView";
import { mountBox, unmountBox } from "../../mountBox.testing";

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const ACTIVE = [{ id: 1, email: "ativo@x.io", is_active: true }];
const TRASH = [{ id: 2, email: "lixo@x.io", is_active: true, deleted_at: "2026-05-04T10:15:00Z" }];

type Pending = { trashed: boolean; release: () => void };
let root: Root;
let box: HTMLDivElement;
let lists: Pending[];
let sent: [string, Record<string, unknown>][];

const call = ((method: string, params: Record<string, unknown> = {}) => {
  if (method === "admin.users_list") {
    const trashed = params.trashed === true;
    return new Promise<unknown>((resolve) => lists.push({ trashed, release: () => resolve({ users: trashed ? TRASH : ACTIVE }) }));
  }
  if (method.startsWith("admin.")) {
    sent.push([method, params]);
    return Promise.resolve({ ok: true, result: null });
  }
  return Promise.reject({ code: -32601, message: "Method not found" });
}) as Call;

const api: ViewApi = { openHost: () => {}, syncQuickAccess: () => {}, isFavorite: () => false, toggleFavorite: () => {}, sessions: [], currentEmail: "chefe@x.io" };

async function settle() {
  for (let i = 0; i < 5; i++) await act(async () => await new Promise((r) => setTimeout(r, 0)));
}
const rows = () => [...box.querySelectorAll("[data-user]")].map((r) => r.getAttribute("data-user"));
const button = (label: string) => [...box.querySelectorAll("button")].find((b) => b.textContent === label)!;
const release = async (i: number) => {
  lists[i].release();
  await settle();
};

beforeEach(async () => {
  lists = [];
  sent = [];
  ({ box, root } = mountBox());
  await act(async () =>
    root.render(
      <PrefsProvider call={call}>
        <AdminUsersView api={api} />
      </PrefsProvider>,
    ),
  );
  await settle();
});
afterEach(() => {
  unmountBox({ box, root });
});

describe("list switching", () => {
  // Each case: the lists asked for (after the mount's active list), the order their answers come
  // back in (indexes into every list asked, the mount's first), and the rows shown at the end.
  it.each([
    ["answers in order", ["Lixeira"], [0, 1], ["lixo@x.io"]],
    ["the left list answers last", ["Lixeira"], [1, 0], ["lixo@x.io"]],
    ["back and forth, old answers last", ["Lixeira", "Ativos"], [2, 1, 0], ["ativo@x.io"]],
    ["back and forth, trash answer last", ["Lixeira", "Ativos"], [0, 2, 1], ["ativo@x.io"]],
  ] as const)("%s", async (_name, clicks, order, want) => {
    for (const c of clicks) await act(async () => button(c).click());
    expect(lists.map((l) => l.trashed)).toEqual([false, ...clicks.map((c) => c === "Lixeira")]);
    // Until the newest list answers nothing shows; from then on only its rows, whatever comes after.
    const newest = clicks.length;
    let answered = false;
    for (const i of order) {
      await release(i);
      answered ||= i === newest;
      expect(box.textContent?.includes("Carregando…")).toBe(!answered);
      expect(rows()).toEqual(answered ? want : []);
    }
  });

  it("choosing the shown list asks nothing", async () => {
    await act(async () => button("Ativos").click());
    expect(lists).toHaveLength(1);
  });
});

describe("delete dialog", () => {
  it.each([
    ["upper case", "ATIVO@X.IO", true],
    ["padded", "  ativo@x.io  ", true],
    ["another account", "outro@x.io", false],
  ] as const)("typed in %s", async (_name, typed, enabled) => {
    await release(0);
    await act(async () => button("Excluir").click());
    const input = box.querySelector<HTMLInputElement>(".modal input")!;
    expect(input.placeholder).toBe("ativo@x.io");
    await act(async () => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      set.call(input, typed);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    const confirm = [...box.querySelectorAll<HTMLButtonElement>(".modal button")].find((b) => b.textContent === "Excluir")!;
    expect(confirm.disabled).toBe(!enabled);
    await act(async () => confirm.click());
    await settle();
    expect(sent).toEqual(enabled ? [["admin.user_delete", { id: 1, confirm: "ativo@x.io" }]] : []);
    expect(box.querySelector(".modal") === null).toBe(enabled);
  });
});
