import { describe, expect, it } from "vitest";
import {
  Ids,
  closePane,
  closeQuestion,
  cycleTab,
  layout,
  leaves,
  localTerminalHost,
  moveTab,
  newTab,
  restoreSession,
  setMembership,
  setRatio,
  splitPane,
  tabLabel,
  toSession,
  type Tab,
} from "./panes";
import type { Host } from "../model/host";

const h = (id: number, label = `h${id}`): Host => ({ id, label, address: `10.0.0.${id}` });

/** A tab with panes split in the given directions, each new pane at the active one. */
function build(ids: Ids, ...dirs: ("row" | "col")[]): Tab {
  let t = newTab(ids, h(1));
  dirs.forEach((d, i) => (t = splitPane(t, t.activePaneId, d, h(i + 2), ids)!));
  return t;
}

describe("split panes", () => {
  it("splits a pane into old leaf a and new leaf b, the new one active", () => {
    const ids = new Ids();
    const t = newTab(ids, h(1));
    expect([t.tabId, t.activePaneId]).toEqual(["t1", "p1"]);
    const s = splitPane(t, "p1", "col", h(2), ids)!;
    expect(s.root).toMatchObject({ kind: "split", dir: "col", ratio: 0.5, a: { id: "p1" }, b: { id: "p2", host: { id: 2 } } });
    expect(s.root.id).toBe("p3");
    expect(s.activePaneId).toBe("p2");
  });

  it("refuses a fifth pane and unknown panes", () => {
    const ids = new Ids();
    const t = build(ids, "row", "col", "row");
    expect(leaves(t.root)).toHaveLength(4);
    expect(splitPane(t, t.activePaneId, "row", h(9), ids)).toBeNull();
    expect(splitPane(newTab(ids, h(1)), "nope", "row", h(9), ids)).toBeNull();
  });

  it.each([
    [0.05, 0.1],
    [0.95, 0.9],
    [0.3, 0.3],
    [-4, 0.1],
  ])("ratio %f becomes %f", (v, want) => {
    const ids = new Ids();
    const t = build(ids, "row");
    expect((setRatio(t, t.root.id, v).root as { ratio: number }).ratio).toBe(want);
  });

  it.each([NaN, Infinity, -Infinity])("ignores the ratio %f", (v) => {
    const ids = new Ids();
    const t = build(ids, "row");
    expect(setRatio(t, t.root.id, v)).toBe(t);
  });

  it("closing the active pane of three focuses the first leaf of its sibling subtree", () => {
    const ids = new Ids();
    // p1 | (p2 / p4): split p1 by row (p2), then split p1 by col (p4) -> (p1 / p4) | p2
    let t = newTab(ids, h(1));
    t = splitPane(t, "p1", "row", h(2), ids)!;
    t = splitPane(t, "p1", "col", h(3), ids)!;
    const names = leaves(t.root).map((l) => l.id);
    expect(names).toEqual(["p1", "p4", "p2"]);
    t = { ...t, activePaneId: "p2" };
    const c = closePane(t, "p2")!;
    expect(leaves(c.root).map((l) => l.id)).toEqual(["p1", "p4"]);
    expect(c.activePaneId).toBe("p1");
    // an inactive pane keeps the active one
    const d = closePane({ ...t, activePaneId: "p4" }, "p1")!;
    expect(d.activePaneId).toBe("p4");
    expect(leaves(d.root).map((l) => l.id)).toEqual(["p4", "p2"]);
  });

  it("closing the last pane closes the tab; one pane left ends the broadcast", () => {
    const ids = new Ids();
    const one = newTab(ids, h(1));
    expect(closePane(one, one.activePaneId)).toBeNull();
    let t = build(ids, "row");
    t = setMembership(t, () => true);
    const c = closePane(t, leaves(t.root)[1].id)!;
    expect(c.root).toMatchObject({ kind: "leaf", broadcast: false });
  });

  it.each([
    [{ title: "  my  " }, "  my  "],
    [{ title: "   " }, "h2"],
    [{}, "h2"],
  ])("tab label with %j", (extra, want) => {
    const ids = new Ids();
    expect(tabLabel({ ...build(ids, "row"), ...extra })).toBe(want);
  });

  it("labels by address, then 'terminal'", () => {
    const ids = new Ids();
    expect(tabLabel(newTab(ids, { id: 3, label: "", address: "srv" }))).toBe("srv");
    expect(tabLabel(newTab(ids, { id: 3, label: null, address: "" }))).toBe("terminal");
  });
});

describe("layout", () => {
  it("gives row splits the width and col splits the height", () => {
    const ids = new Ids();
    let t = newTab(ids, h(1));
    t = splitPane(t, "p1", "row", h(2), ids)!;
    t = setRatio(t, t.root.id, 0.25);
    t = splitPane(t, "p2", "col", h(3), ids)!;
    const { slots, resizers } = layout(t.root);
    expect(slots.map((s) => [s.leaf.id, s.rect])).toEqual([
      ["p1", { x: 0, y: 0, w: 0.25, h: 1 }],
      ["p2", { x: 0.25, y: 0, w: 0.75, h: 0.5 }],
      ["p4", { x: 0.25, y: 0.5, w: 0.75, h: 0.5 }],
    ]);
    expect(resizers.map((r) => r.rect)).toEqual([
      { x: 0, y: 0, w: 1, h: 1 },
      { x: 0.25, y: 0, w: 0.75, h: 1 },
    ]);
  });
});

describe("saved layout", () => {
  it("reduces trees to saved hosts and local shells", () => {
    const ids = new Ids();
    let a = newTab(ids, h(1));
    a = splitPane(a, a.activePaneId, "row", localTerminalHost, ids)!;
    a = splitPane(a, a.activePaneId, "col", { id: -5, label: "tmp" }, ids)!;
    const b = { ...newTab(ids, { id: 0, label: "unsaved" }) };
    const c = { ...newTab(ids, h(7)), title: "named" };
    expect(toSession([a, b, c], c.tabId)).toEqual({
      tabs: [
        { root: { kind: "split", dir: "row", ratio: 0.5, a: { kind: "leaf", host_id: 1 }, b: { kind: "leaf", local: true } } },
        { root: { kind: "leaf", host_id: 7 }, title: "named" },
      ],
      active: 1,
    });
  });

  it.each([
    ["management tab", null, 0],
    ["a dropped tab", "t2", 0],
  ])("active is 0 with %s selected", (_n, sel, want) => {
    const ids = new Ids();
    const tabs = [newTab(ids, h(1)), newTab(ids, { id: -3 })];
    expect(toSession(tabs, sel).active).toBe(want);
  });

  it("active is null with nothing saved", () => {
    expect(toSession([], null)).toEqual({ tabs: [], active: null });
  });

  it("restores with new ids, dropping deleted hosts and empty tabs", () => {
    const session = {
      tabs: [
        { root: { kind: "split", dir: "col", ratio: 0.3, a: { kind: "leaf", host_id: 1 }, b: { kind: "leaf", host_id: 99 } } },
        { root: { kind: "leaf", host_id: 98 } },
        { root: { kind: "split", dir: "row", ratio: 0.6, a: { kind: "leaf", local: true }, b: { kind: "leaf", host_id: 2 } }, title: "x" },
      ],
      active: 7,
    };
    const ids = new Ids();
    const r = restoreSession(session, [h(1), h(2)], ids);
    expect(r.tabs).toHaveLength(2);
    expect(r.tabs[0]).toMatchObject({ tabId: "t1", root: { kind: "leaf", host: { id: 1 } } });
    expect(r.tabs[0].activePaneId).toBe(r.tabs[0].root.id);
    expect(r.tabs[1]).toMatchObject({ title: "x", root: { kind: "split", dir: "row", ratio: 0.6, a: { host: { local: true } } } });
    expect(r.tabs[1].activePaneId).toBe(leaves(r.tabs[1].root)[0].id);
    expect(r.selected).toBe(r.tabs[1].tabId);
  });

  it.each([
    [null, 0],
    [-2, 0],
    [1, 1],
    ["1", 0],
  ])("restore selects by active %j", (active, idx) => {
    const session = { tabs: [{ root: { kind: "leaf", host_id: 1 } }, { root: { kind: "leaf", host_id: 2 } }], active };
    const r = restoreSession(session, [h(1), h(2)], new Ids());
    expect(r.selected).toBe(r.tabs[idx].tabId);
  });

  it("round-trips a layout", () => {
    const ids = new Ids();
    const t = setRatio(build(ids, "row", "col"), "p3", 0.7);
    const s = toSession([t], t.tabId);
    const back = restoreSession(JSON.parse(JSON.stringify(s)), [h(1), h(2), h(3)], new Ids());
    expect(toSession(back.tabs, back.selected)).toEqual(s);
  });

  it.each([undefined, null, 5, { tabs: "x" }, { tabs: [null, { root: { kind: "weird" } }] }])("ignores malformed %j", (s) => {
    expect(restoreSession(s, [h(1)], new Ids())).toEqual({ tabs: [], selected: null });
  });
});

describe("tab strip", () => {
  it("cycles management → first → second → management and back", () => {
    const ids = new Ids();
    const tabs = [newTab(ids, h(1)), newTab(ids, h(2))];
    const seq = [null];
    for (let i = 0; i < 3; i++) seq.push(cycleTab(tabs, seq[seq.length - 1] as string | null, 1) as never);
    expect(seq).toEqual([null, "t1", "t2", null]);
    expect(cycleTab(tabs, null, -1)).toBe("t2");
    expect(cycleTab([], null, 1)).toBeNull();
  });

  it("moves a tab to another tab's position", () => {
    const ids = new Ids();
    const tabs = [1, 2, 3].map((i) => newTab(ids, h(i)));
    expect(moveTab(tabs, "t1", "t3").map((t) => t.tabId)).toEqual(["t2", "t3", "t1"]);
    expect(moveTab(tabs, "t3", "t1").map((t) => t.tabId)).toEqual(["t3", "t1", "t2"]);
  });

  it.each([
    [1, true, "Há 1 terminal ativo — a conexão será encerrada. As abas serão reabertas quando você abrir o Quorvane novamente."],
    [4, false, "Há 4 terminais ativos — as conexões serão encerradas. (A reabertura automática está desligada em Configurações → Comportamento.)"],
  ])("close question for %i panes", (n, restore, text) => {
    expect(closeQuestion(n, restore)).toBe(text);
  });
});
