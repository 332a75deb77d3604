import { describe, expect, it } from "vitest";
import type { HostRecord, IdentityRecord, TagRecord } from "../../model/records";
import {
  bulkDeletedText,
  cardAddressLine,
  cardTooltip,
  clickSelect,
  displayOrder,
  editorErrorText,
  filterHosts,
  groupHosts,
  hostPayload,
  identityChoiceName,
  identityChoices,
  isLocalHost,
  movedText,
  portAfterProtocol,
  probeItems,
  probeMap,
  selectedText,
  toggledExclusion,
  viewErrorText,
  type EditorForm,
} from "./logic";

function host(id: number, over: Partial<HostRecord> = {}): HostRecord {
  return {
    id, label: `h${id}`, address: `10.0.0.${id}`, protocol: "ssh", notes: "", port: 22, username: null,
    identity_id: null, group: null, group_id: null, startup_snippet_id: null, tag_ids: [], jump_host_id: null,
    jump_host_label: null, has_wg_config: false, ...over,
  };
}
const TAGS: TagRecord[] = [{ id: 1, label: "prod" }, { id: 2, label: "Web" }];

describe("filter", () => {
  const hosts = [
    host(1, { label: "web-01", tag_ids: [1] }),
    host(2, { label: "web-02" }),
    host(3, { label: "db", username: "Root", notes: "Disco cheio", tag_ids: [2] }),
    host(4, { label: "jump-target", jump_host_label: "bastiao", port: 2222, group: "Cliente X" }),
  ];
  it.each([
    ["", [], [1, 2, 3, 4]],
    ["web prod", [], [1]],
    ["  WEB   ", [], [1, 2, 3]],
    ["root disco", [], [3]],
    ["bastiao 2222", [], [4]],
    ["cliente", [], [4]],
    ["ssh", [], [1, 2, 3, 4]],
    ["", [1], [1]],
    ["web", [2], [3]],
    ["02", [1], []],
    ["nada", [], []],
  ] as const)("search %j with tags %j", (search, tagFilter, ids) => {
    expect(filterHosts(hosts, search, new Set(tagFilter), TAGS).map((h) => h.id)).toEqual(ids);
  });
});

describe("grouping and display order", () => {
  it("puts this machine first, groups by name in locale order, no group last, list order inside", () => {
    const hosts = [
      host(1, { group: "zeta" }),
      host(2),
      host(3, { address: " LocalHost " }),
      host(4, { group: "Alfa" }),
      host(5, { group: "zeta" }),
      host(6, { address: "::1" }),
      host(7, { group: "ébano" }),
    ];
    const groups = groupHosts(hosts);
    expect(groups.map((g) => g.title)).toEqual(["Esta máquina (2)", "Alfa", "ébano", "zeta", "— Sem grupo —"]);
    expect(displayOrder(groups)).toEqual([3, 6, 4, 7, 1, 5, 2]);
  });
  it.each([
    ["localhost", true], ["127.0.0.1", true], ["::1", true], ["ip6-localhost", true], [" IP6-LOCALHOST ", true],
    ["127.0.0.2", false], ["", false], ["local", false],
  ])("address %j local %s", (address, local) => expect(isLocalHost({ address })).toBe(local));
});

describe("range selection", () => {
  const order = [10, 11, 12, 13];
  const none = { ids: new Set<number>(), anchor: null };
  it("shift-click from the third to the first card selects the first three", () => {
    const a = clickSelect(none, 12, false, order);
    const b = clickSelect(a, 10, true, order);
    expect([...b.ids].sort()).toEqual([10, 11, 12]);
    expect(b.anchor).toBe(10);
  });
  it.each([
    ["plain click toggles on", none, 11, false, [11], 11],
    ["plain click toggles off", { ids: new Set([11]), anchor: 11 }, 11, false, [], 11],
    ["shift without anchor toggles", none, 13, true, [13], 13],
    ["shift adds the range and keeps others", { ids: new Set([10]), anchor: 11 }, 13, true, [10, 11, 12, 13], 13],
    ["anchor filtered away toggles", { ids: new Set<number>(), anchor: 99 }, 12, true, [12], 12],
  ] as const)("%s", (_n, sel, id, shift, ids, anchor) => {
    const r = clickSelect({ ids: new Set(sel.ids), anchor: sel.anchor }, id, shift, order);
    expect([...r.ids].sort()).toEqual(ids);
    expect(r.anchor).toBe(anchor);
  });
});

describe("texts", () => {
  it.each([
    [selectedText(1), "1 selecionado"],
    [selectedText(3), "3 selecionados"],
    [movedText(2, { synced: false, pending: true }), "2 host(s) movido(s); sincronização pendente."],
    [movedText(2, { synced: true }), "2 host(s) movido(s)."],
    [bulkDeletedText(1, { synced: false }), "1 host(s) excluído(s); sincronização pendente."],
    [bulkDeletedText(3, { synced: true, pending: false }), "3 host(s) excluído(s)."],
    [viewErrorText({ code: -1, message: "sync_failed" }), "Falha ao sincronizar com a nuvem."],
    [viewErrorText({ message: "internal_error" }), "Erro interno. Tente novamente."],
    [viewErrorText({ message: "Method not found" }), "Method not found"],
    [viewErrorText(new Error("sidecar desconectado")), "sidecar desconectado"],
    [editorErrorText({ message: "validation_error", data: { field: "address" } }), "Campo inválido: address."],
    [editorErrorText({ message: "validation_error" }), "Campo inválido."],
    [editorErrorText({ message: "in_use" }), "Em uso — não é possível."],
    [editorErrorText({ message: "not_found" }), "Não encontrado."],
    [editorErrorText({ message: "" }), "erro"],
    [editorErrorText({ message: "key_generation_failed" }), "key_generation_failed"],
  ])("%j", (got, want) => expect(got).toBe(want));

  it.each([
    [host(1, { port: 22 }), "10.0.0.1"],
    [host(1, { port: 2222, username: "ana" }), "ana@10.0.0.1:2222"],
    [host(1, { protocol: "telnet", port: 23 }), "10.0.0.1"],
    [host(1, { protocol: "telnet", port: 22 }), "10.0.0.1:22"],
    [host(1, { port: null }), "10.0.0.1"],
  ])("address line %#", (h, line) => expect(cardAddressLine(h)).toBe(line));

  it.each([
    [host(1), true, true, "Clique para desmarcar"],
    [host(1), true, false, "Clique para selecionar (Shift = intervalo)"],
    [host(1, { notes: "cuidado" }), false, false, "cuidado"],
    [host(1, { address: "localhost" }), false, false, "Abrir terminal nesta máquina"],
    [host(1), false, false, "Conectar"],
  ])("tooltip %#", (h, selecting, selected, t) => expect(cardTooltip(h, selecting, selected)).toBe(t));
});

describe("probe", () => {
  it("skips local, WireGuard and address-less hosts and fills in the default port", () => {
    const hosts = [
      host(1, { port: null }),
      host(2, { protocol: "telnet", port: null }),
      host(3, { address: "localhost" }),
      host(4, { has_wg_config: true }),
      host(5, { address: "" }),
      host(6, { port: 2200 }),
    ];
    expect(probeItems(hosts)).toEqual([
      { id: 1, address: "10.0.0.1", port: 22 },
      { id: 2, address: "10.0.0.2", port: 23 },
      { id: 6, address: "10.0.0.6", port: 2200 },
    ]);
  });
  it("reads the results map", () => {
    expect([...probeMap({ "1": true, "6": false, x: "yes" })]).toEqual([[1, true], [6, false]]);
    expect(probeMap(null).size).toBe(0);
  });
});

describe("host editor", () => {
  const ids: IdentityRecord[] = [
    { id: 1, label: "zé", username: "root", is_visible: true, has_password: true, ssh_key_id: null, ssh_key_label: null },
    { id: 2, label: "", username: "ana", is_visible: true, has_password: false, ssh_key_id: null, ssh_key_label: null },
    { id: 3, label: "Élio", username: "elio", is_visible: true, has_password: false, ssh_key_id: null, ssh_key_label: null },
    { id: 4, label: "hidden", username: "h", is_visible: false, has_password: false, ssh_key_id: null, ssh_key_label: null },
    { id: 5, label: "blank", username: "  ", is_visible: true, has_password: false, ssh_key_id: null, ssh_key_label: null },
  ];
  it("lists visible identities with a user name, sorted ignoring case and accents, and the selected one", () => {
    expect(identityChoices(ids, null).map((i) => i.id)).toEqual([2, 3, 1]);
    expect(identityChoices(ids, 4).map((i) => i.id)).toEqual([2, 3, 4, 1]);
    expect(ids.map(identityChoiceName)).toEqual(["zé (root)", "ana", "Élio (elio)", "hidden (h)", "blank (  )"]);
    expect(identityChoiceName({ ...ids[0], label: "", username: "" })).toBe("(sem nome)");
  });

  it.each([
    ["22", "ssh", "telnet", "23"],
    ["2200", "ssh", "telnet", "2200"],
    ["23", "telnet", "ssh", "22"],
    ["", "ssh", "telnet", ""],
  ])("port %j from %s to %s is %j", (port, from, to, want) => expect(portAfterProtocol(port, from, to)).toBe(want));

  const base: EditorForm = {
    label: " web ", address: " 10.0.0.1 ", notes: " n ", protocol: "ssh", port: "2222", groupId: "3", tagIds: [1, 2],
    identity: "", inlineUser: "", inlineKey: "", snippetId: "", jump: null, wgText: "", wgRemove: false,
  };
  it.each([
    ["new host without identity", base, false,
      { label: "web", address: "10.0.0.1", notes: "n", protocol: "ssh", port: 2222, group_id: 3, startup_snippet_id: null, tag_ids: [1, 2] }],
    ["saved host without identity clears it", base, true, { identity_id: null }],
    ["existing identity", { ...base, identity: "7" }, true, { identity_id: 7 }],
    ["inline with a new ed25519 key", { ...base, identity: "inline", inlineUser: " ana ", inlineKey: "gen:ed25519" }, false,
      { identity: { username: "ana", new_key: { type: "ed25519", label: "ana-ed25519" } } }],
    ["inline rsa without user", { ...base, identity: "inline", inlineKey: "gen:rsa" }, false,
      { identity: { username: "", new_key: { type: "rsa", label: "key-rsa" } } }],
    ["inline with a stored key", { ...base, identity: "inline", inlineUser: "bo", inlineKey: "4" }, false,
      { identity: { username: "bo", ssh_key_id: 4 } }],
    ["inline with password only", { ...base, identity: "inline", inlineUser: "bo" }, false, { identity: { username: "bo" } }],
    ["port 0 and text fall back to the default", { ...base, port: "0", protocol: "telnet" }, false, { port: 23 }],
    ["port not a number", { ...base, port: "" }, false, { port: 22 }],
    ["jump chosen", { ...base, jump: { id: 9 } }, true, { jump_host_id: 9 }],
    ["jump cleared", { ...base, jump: { id: null } }, true, { jump_host_id: null }],
    ["wg text", { ...base, wgText: "[Interface]" }, true, { wg_config: "[Interface]" }],
    ["wg removal wins", { ...base, wgText: "x", wgRemove: true }, true, { wg_config: "" }],
  ] as const)("%s", (_n, form, saved, part) => {
    expect(hostPayload(form as EditorForm, saved)).toMatchObject(part);
  });
  it.each([
    ["untouched jump host sends none", base, "jump_host_id"],
    ["blank wg keeps the stored one", base, "wg_config"],
    ["new host without identity sends no identity_id", base, "identity_id"],
  ])("%s", (_n, form, key) => expect(hostPayload(form, key !== "identity_id")).not.toHaveProperty(key));

  it.each([
    [[], 5, true, []],
    [[], 5, false, [5]],
    [[5, 6], 5, true, [6]],
    [["5", 6], 5, false, [6, 5]],
  ])("exclusion %j host %i use %s", (list, id, use, want) => expect(toggledExclusion(list, id, use)).toEqual(want));
});
