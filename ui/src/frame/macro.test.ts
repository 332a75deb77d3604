import { describe, expect, it } from "vitest";
import { canRunMacro, chosenInOrder, initialChosen, macroPayload, macroTargets } from "./macro";
import type { Leaf } from "./panes";

const leaf = (id: string, host: Record<string, unknown>, broadcast = false): Leaf => ({ kind: "leaf", id, host: { id: 1, ...host }, broadcast });

describe("macro", () => {
  const panes = [leaf("p1", { label: "web" }), leaf("p2", { label: "", address: "10.0.0.2" }, true), leaf("p3", { label: "", address: "" })];

  it("names each pane by its host", () => {
    expect(macroTargets(panes).map((t) => t.label)).toEqual(["web", "10.0.0.2", "sessão"]);
  });

  it.each([
    ["broadcast members", panes, ["p2"]],
    ["every pane without members", panes.map((l) => ({ ...l, broadcast: false })), ["p1", "p2", "p3"]],
  ])("starts with %s", (_n, ps, want) => expect(initialChosen(ps)).toEqual(want));

  it.each([
    ["uptime", 2, false, "", true],
    ["   ", 2, false, "", false],
    ["uptime", 0, false, "", false],
    ["rm -rf /tmp/x", 2, true, "", false],
    ["rm -rf /tmp/x", 2, true, " Confirmar ", true],
    ["rm -rf /tmp/x", 0, true, "CONFIRMAR", false],
  ])("%j on %d targets (dangerous %s, typed %j)", (text, n, danger, confirm, want) => {
    expect(canRunMacro(text, n, danger, confirm)).toBe(want);
  });

  it.each([
    ["  uptime \n\n", "uptime\n"],
    ["a\nb", "a\nb\n"],
  ])("sends %j as %j", (text, want) => expect(macroPayload(text)).toBe(want));

  it("runs in pane order whatever the order of the ticks", () => {
    expect(chosenInOrder(macroTargets(panes), ["p3", "p1"])).toEqual(["p1", "p3"]);
  });
});
