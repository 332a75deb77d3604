import { describe, expect, it } from "vitest";
import {
  ALWAYS_SAVE_BLOCKED_TIP,
  ALWAYS_SAVE_TIP,
  NO_CREDS,
  OTHER_TERM,
  SETTINGS_TABS,
  alwaysSaveSwitch,
  credsState,
  customTermPatch,
  customTermShown,
  customTermStart,
  neverSavePatch,
  readWholeNumber,
  termSelectValue,
} from "./logic";

describe("numeric fields", () => {
  it.each([
    ["12", 12],
    ["12.7", 12],
    ["  40", 40],
    ["\t7px", 7],
    ["+9", 9],
    ["-5", -5],
    ["-0", 0],
    ["0", 0],
    ["200000", 200000],
    ["999999999", 999999999],
    ["007", 7],
    ["", null],
    ["   ", null],
    ["abc", null],
    ["x12", null],
    ["- 5", null],
    ["+", null],
    [".5", null],
    ["1e3", 1],
  ] as const)("%j reads %j", (text, n) => {
    expect(readWholeNumber(text)).toBe(n);
  });
});

describe("$TERM select", () => {
  it.each([
    // stored, chosen "Outro…" by hand, select value, field shown, field's starting text
    ["xterm-256color", false, "xterm-256color", false, ""],
    ["xterm", false, "xterm", false, ""],
    ["xterm", true, "xterm", true, ""],
    ["linux", false, "linux", false, ""],
    ["rxvt-unicode-256color", false, OTHER_TERM, true, "rxvt-unicode-256color"],
    ["rxvt-unicode-256color", true, OTHER_TERM, true, "rxvt-unicode-256color"],
    ["XTERM", false, OTHER_TERM, true, "XTERM"],
  ] as const)("stored %j, other chosen %j", (stored, chosen, value, shown, start) => {
    expect(termSelectValue(stored)).toBe(value);
    expect(customTermShown(stored, chosen)).toBe(shown);
    expect(customTermStart(stored)).toBe(start);
  });

  it.each([
    ["rxvt-unicode-256color", { connection: { term: "rxvt-unicode-256color" } }],
    ["  kitty \n", { connection: { term: "kitty" } }],
    ["", null],
    ["   ", null],
  ] as const)("leaving the free field with %j sends %j", (text, patch) => {
    expect(customTermPatch(text)).toEqual(patch);
  });
});

describe("password switches", () => {
  it.each([
    [true, { behavior: { never_save_passwords: true, always_save_passwords: false } }],
    [false, { behavior: { never_save_passwords: false } }],
  ] as const)("'Nunca salvar senhas' %j sends %j", (on, patch) => {
    expect(neverSavePatch(on)).toEqual(patch);
  });

  it.each([
    [false, false, { on: false, disabled: false, tip: ALWAYS_SAVE_TIP }],
    [false, true, { on: true, disabled: false, tip: ALWAYS_SAVE_TIP }],
    [true, false, { on: false, disabled: true, tip: ALWAYS_SAVE_BLOCKED_TIP }],
    [true, true, { on: false, disabled: true, tip: ALWAYS_SAVE_BLOCKED_TIP }],
  ] as const)("never %j, always %j", (never, always, sw) => {
    expect(alwaysSaveSwitch({ never_save_passwords: never, always_save_passwords: always })).toEqual(sw);
  });
});

describe("remembered sign-in", () => {
  it.each([
    [{ supported: true, saved: true, auto: true, email: "a@b", password: "p" }, { supported: true, saved: true, auto: true }],
    [{ supported: true, saved: false }, { supported: true, saved: false, auto: false }],
    [{ supported: false, saved: false }, NO_CREDS],
    [{ supported: "yes", saved: 1, auto: "true" }, NO_CREDS],
    [null, NO_CREDS],
    ["x", NO_CREDS],
  ] as const)("%j reads %j", (reply, state) => {
    expect(credsState(reply)).toEqual(state);
  });
});

it("lists the six tabs in order", () => {
  expect(SETTINGS_TABS.map((t) => `${t.id}:${t.label}`)).toEqual([
    "terminal:Terminal",
    "conexao:Conexão",
    "conta:Conta & Sync",
    "importar:Importar",
    "agente:Agente",
    "app:App",
  ]);
});
