import { describe, expect, it } from "vitest";
import { EMPTY_THREAD, applyReply, type ChatThread } from "../views/agent/logic";
import {
  MAX_THREAD_MSGS,
  activeHostLabel,
  chatScope,
  dockShare,
  historyPayload,
  updateThread,
  withLoadedHistory,
  type Threads,
} from "./chat";
import { Ids, localTerminalHost, newTab, splitPane } from "./panes";

const ids = new Ids();
const web = { id: 7, label: "web", address: "10.0.0.7" };
const db = { id: 9, label: "", address: "db.lan" };
const bare = { id: 11, label: "", address: "" };

describe("chat scope", () => {
  const one = newTab(ids, web);
  const two = splitPane(one, one.activePaneId, "row", db, ids)!;
  it.each([
    ["management tab", null, "general", null],
    ["one pane", one, "host:7", "web"],
    ["the split's new active pane", two, "host:9", "db.lan"],
    ["the first pane again", { ...two, activePaneId: one.activePaneId }, "host:7", "web"],
    ["a local terminal", newTab(ids, localTerminalHost), "host:-1", "Terminal local"],
    ["a host without label or address", newTab(ids, bare), "host:11", "host"],
  ])("%s", (_n, tab, scope, label) => {
    expect(chatScope(tab)).toBe(scope);
    expect(activeHostLabel(tab, "host")).toBe(label);
  });
});

describe("threads", () => {
  it("a reply that arrives after the user moved to another thread lands in the thread that asked", () => {
    // The user asks in host:7 (the send marks that thread busy), then moves to host:9 and types there.
    let ts: Threads = updateThread({}, "host:7", (t) => ({ ...t, busy: "send", msgs: [{ role: "user", text: "df?" }] }));
    ts = updateThread(ts, "host:9", (t) => ({ ...t, input: "outra pergunta" }));
    const shownBefore = ts["host:9"];
    // The reply of host:7 comes back while host:9 is shown.
    ts = updateThread(ts, "host:7", (t) => ({ ...applyReply(t, { text: "90% cheio", done: true }), busy: null }));
    expect(ts["host:9"]).toBe(shownBefore);
    expect(ts["host:9"].msgs).toEqual([]);
    expect(ts["host:7"].msgs.map((m) => m.text)).toEqual(["df?", "90% cheio"]);
    expect(ts["host:7"].busy).toBeNull();
  });

  it("a proposal that arrives late goes to its own thread, not the shown one", () => {
    let ts: Threads = updateThread({}, "general", (t) => ({ ...t, busy: "send" }));
    ts = updateThread(ts, "host:7", (t) => t);
    const p = { chat_id: "c", tool_use_id: "t", command: "ls", why: "", danger: { danger: false, matched: [] } };
    ts = updateThread(ts, "general", (t) => ({ ...applyReply(t, { text: "", done: false, proposal: p }), busy: null }));
    expect(ts["general"].proposal).toEqual(p);
    expect(ts["host:7"].proposal).toBeNull();
  });

  const msg = (text: string) => ({ role: "user" as const, text });
  const thread = (texts: string[]): ChatThread => ({ ...EMPTY_THREAD, msgs: texts.map(msg), input: "typed" });

  it("stores only non-empty threads, messages only", () => {
    expect(historyPayload({ general: thread(["a"]), "host:1": { ...EMPTY_THREAD, input: "x" }, "host:2": thread(["b", "c"]) })).toEqual({
      general: [msg("a")],
      "host:2": [msg("b"), msg("c")],
    });
  });

  it.each([
    ["nothing stored", {}, { general: thread(["mine"]) }, { general: ["mine"] }],
    ["not an object", ["x"], {}, {}],
    ["stored threads", { general: [msg("old")], "host:3": [msg("h")], "host:4": [] }, {}, { general: ["old"], "host:3": ["h"] }],
    ["a thread written meanwhile wins", { general: [msg("old")], "host:3": [msg("h")] }, { general: thread(["new"]) }, { general: ["new"], "host:3": ["h"] }],
  ])("loading: %s", (_n, history, before, want) => {
    const out = withLoadedHistory(before as Threads, history);
    expect(Object.fromEntries(Object.entries(out).map(([k, t]) => [k, t.msgs.map((m) => m.text)]))).toEqual(want);
  });
});

describe("thread bound", () => {
  const texts = (n: number, from = 0) => Array.from({ length: n }, (_v, i) => `m${from + i}`);
  const msgs = (t: string[]) => t.map((text) => ({ role: "user" as const, text }));
  it.each([
    ["under the bound, a reply added", MAX_THREAD_MSGS - 2, 1, texts(MAX_THREAD_MSGS - 1)],
    ["at the bound", MAX_THREAD_MSGS - 1, 1, texts(MAX_THREAD_MSGS)],
    ["past the bound, the oldest goes", MAX_THREAD_MSGS, 1, texts(MAX_THREAD_MSGS, 1)],
    ["a run note and an answer past it", MAX_THREAD_MSGS, 2, texts(MAX_THREAD_MSGS, 2)],
  ])("%s", (_n, held, added, want) => {
    const before: Threads = { general: { ...EMPTY_THREAD, msgs: msgs(texts(held)), input: "typed" } };
    const out = updateThread(before, "general", (t) => ({ ...t, msgs: [...t.msgs, ...msgs(texts(added, held))] }));
    expect(out.general.msgs.map((m) => m.text)).toEqual(want);
    expect(out.general.input).toBe("typed");
    expect(before.general.msgs).toHaveLength(held);
  });

  it("a stored history longer than the bound loads as its newest messages", () => {
    const out = withLoadedHistory({}, { general: msgs(texts(MAX_THREAD_MSGS + 50)) });
    expect(out.general.msgs.map((m) => m.text)).toEqual(texts(MAX_THREAD_MSGS, 50));
  });
});

describe("dock width", () => {
  it.each([
    [1000, 670, 1000, 0.33],
    [1000, 500, 1000, 0.5],
    [1000, 950, 1000, 0.2],
    [1000, 0, 1000, 0.6],
    [1200, 812, 1000, 0.39],
    [1000, 500, 0, null],
  ])("right %d, pointer %d, width %d", (right, x, width, want) => {
    expect(dockShare(right, x, width)).toBe(want);
  });
});
