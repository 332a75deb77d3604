import { describe, expect, it, vi } from "vitest";
import { Records } from "./records";

function fakeCall(replies: Record<string, unknown>) {
  const calls: [string, unknown][] = [];
  const call = vi.fn(async (method: string, params?: Record<string, unknown>) => {
    calls.push([method, params]);
    const key = method === "vault.list" ? String(params?.set_name) : method;
    const r = replies[key];
    if (r instanceof Error) throw r;
    return r;
  });
  return { call: call as never, calls };
}

describe("record cache", () => {
  it("loads vault sets and keys through their methods and keeps them", async () => {
    const { call, calls } = fakeCall({ tag_set: [{ id: 1, label: "a" }], "keys.list": [{ id: 3, label: "k" }] });
    const r = new Records(call);
    expect(r.get("tag_set")).toEqual([]);
    expect(await r.load("tag_set")).toEqual([{ id: 1, label: "a" }]);
    expect(await r.load("keys")).toEqual([{ id: 3, label: "k" }]);
    expect(calls).toEqual([["vault.list", { set_name: "tag_set" }], ["keys.list", {}]]);
    expect(r.get("tag_set")).toEqual([{ id: 1, label: "a" }]);
    expect(r.get("keys")).toEqual([{ id: 3, label: "k" }]);
  });

  it("keeps the last list when a load fails; the empty-on-failure load empties it", async () => {
    const replies: Record<string, unknown> = { group_set: [{ id: 1, label: "g", parent_group_id: null }] };
    const { call } = fakeCall(replies);
    const r = new Records(call);
    await r.load("group_set");
    replies.group_set = new Error("sidecar desconectado");
    await expect(r.load("group_set")).rejects.toThrow("sidecar desconectado");
    expect(r.get("group_set")).toHaveLength(1);
    expect(await r.loadOrEmpty("group_set")).toEqual([]);
    expect(r.get("group_set")).toEqual([]);
  });

  it.each([
    ["replaces the record with the same id, without its sync member", { id: 2, label: "B", sync: { synced: false } }, [{ id: 1, label: "a" }, { id: 2, label: "B" }]],
    ["appends a new record", { id: 9, label: "z" }, [{ id: 1, label: "a" }, { id: 2, label: "b" }, { id: 9, label: "z" }]],
    ["ignores a reply without a numeric id", { label: "x" }, [{ id: 1, label: "a" }, { id: 2, label: "b" }]],
  ])("upsert %s", async (_n, rec, want) => {
    const { call } = fakeCall({ tag_set: [{ id: 1, label: "a" }, { id: 2, label: "b" }] });
    const r = new Records(call);
    await r.load("tag_set");
    r.upsert("tag_set", rec as never);
    expect(r.get("tag_set")).toEqual(want);
  });

  it("drops deleted records", async () => {
    const { call } = fakeCall({ host_set: [{ id: 1 }, { id: 2 }, { id: 3 }] });
    const r = new Records(call);
    await r.load("host_set");
    r.drop("host_set", [1, 3, 7]);
    expect(r.get("host_set").map((h) => h.id)).toEqual([2]);
  });
});
