import { describe, expect, it } from "vitest";
import type { HostRecord } from "../../model/records";
import {
  IDLE,
  assignableHosts,
  canNext,
  canSave,
  carriesFiles,
  countLine,
  flow,
  hostOptionText,
  savePayload,
  vpnHosts,
  type Flow,
  type FlowEvent,
} from "./logic";

function host(id: number, over: Partial<HostRecord> = {}): HostRecord {
  return {
    id, label: `h${id}`, address: `10.0.0.${id}`, protocol: "ssh", notes: "", port: 22, username: null,
    identity_id: null, group: null, group_id: null, startup_snippet_id: null, tag_ids: [], jump_host_id: null,
    jump_host_label: null, has_wg_config: false, ...over,
  };
}

describe("host lists", () => {
  const hosts = [
    host(1, { has_wg_config: true }),
    host(2),
    host(3, { protocol: "telnet" }),
    host(4, { protocol: "telnet", has_wg_config: true }),
    host(5, { protocol: undefined as unknown as string }),
    host(6, { protocol: null as unknown as string }),
    host(7, { protocol: "local" }),
  ];
  it.each([
    ["VPN hosts: those with their own configuration", vpnHosts, [1, 4]],
    ["offered: SSH hosts, a missing protocol counts as SSH", assignableHosts, [1, 2, 5, 6]],
  ] as const)("%s", (_name, pick, ids) => {
    expect(pick(hosts).map((h) => h.id)).toEqual(ids);
  });
});

describe("texts", () => {
  it.each([
    [host(1, { label: "web", address: "web.lan" }), "web (web.lan)"],
    [host(2, { label: "db", address: "10.1.1.1", has_wg_config: true }), "db (10.1.1.1) ✓ VPN"],
  ] as const)("option of %j", (h, text) => {
    expect(hostOptionText(h)).toBe(text);
  });
  it.each([
    [1, "1 host com túnel WireGuard"],
    [2, "2 hosts com túnel WireGuard"],
    [10, "10 hosts com túnel WireGuard"],
  ] as const)("count %d", (n, text) => {
    expect(countLine(n)).toBe(text);
  });
  it("the request carries the chosen host and the text trimmed", () => {
    expect(savePayload(7, "\n  [Interface]\nPrivateKey = k\n\n")).toEqual({ id: 7, wg_config: "[Interface]\nPrivateKey = k" });
  });
  it.each([
    [["Files"], true],
    [["text/plain", "Files"], true],
    [["text/plain"], false],
    [["text/uri-list"], false],
    [[], false],
    [null, false],
    [undefined, false],
  ] as const)("a drag of %j carries files: %s", (types, want) => {
    expect(carriesFiles(types)).toBe(want);
  });
});

describe("import steps", () => {
  const CONF = "[Interface]\nPrivateKey = k\n[Peer]\nEndpoint = vpn.example:51820\n";
  const config: Flow = { ...IDLE, step: "config" };
  const host2: Flow = { ...IDLE, step: "host", text: CONF };
  const chosen: Flow = { ...host2, hostId: 4 };
  const saving: Flow = { ...chosen, saving: true };
  const failed: Flow = { ...chosen, error: "validation_error" };
  // Each case: the state, the events, the state they lead to.
  it.each([
    ["open from idle", IDLE, [{ type: "open" }], config],
    ["open ignored while importing", host2, [{ type: "open" }], host2],
    ["paste then next", config, [{ type: "edit", text: CONF }, { type: "next" }], host2],
    ["next with blank text stays", config, [{ type: "edit", text: " \n " }, { type: "next" }], { ...config, text: " \n " }],
    ["a dropped or picked file moves straight to the host step", config, [{ type: "file", text: CONF }], host2],
    ["a file outside the config step changes nothing", chosen, [{ type: "file", text: "x" }], chosen],
    ["back keeps text and host", chosen, [{ type: "back" }], { ...chosen, step: "config" }],
    ["back after a refusal clears its error", failed, [{ type: "back" }], { ...chosen, step: "config" }],
    ["back is off while saving", saving, [{ type: "back" }], saving],
    ["pick a host", host2, [{ type: "pick", hostId: 4 }], chosen],
    ["pick the empty choice", chosen, [{ type: "pick", hostId: null }], host2],
    ["save without a host does nothing", host2, [{ type: "save" }], host2],
    ["save clears the error", failed, [{ type: "save" }], saving],
    ["a second save while one runs changes nothing", saving, [{ type: "save" }], saving],
    ["refused: error shown, text and host kept, still on the host step", saving, [{ type: "failed", error: "validation_error" }], failed],
    ["saved: the mark", saving, [{ type: "saved" }], { ...chosen, saved: true }],
    ["cancel from any step clears everything", failed, [{ type: "cancel" }], IDLE],
    ["the close after a save clears everything", { ...chosen, saved: true }, [{ type: "cancel" }], IDLE],
  ] as [string, Flow, FlowEvent[], Flow][])("%s", (_name, from, events, want) => {
    expect(events.reduce(flow, from)).toEqual(want);
  });

  it.each([
    [config, false, false],
    [{ ...config, text: "x" }, true, false],
    [host2, false, false],
    [chosen, false, true],
    [saving, false, false],
  ] as const)("%j: next %s, save %s", (f, next, save) => {
    expect([canNext(f), canSave(f)]).toEqual([next, save]);
  });
});
