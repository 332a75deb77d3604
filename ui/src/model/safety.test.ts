// The shared safety cases (also run by the backend's tests) against the page's reading of the rules.
import { describe, expect, it } from "vitest";

import cases from "../../../sidecar/agent/safety_cases.json";
import rules from "../../../sidecar/agent/safety_rules.json";
import { compileRule, dangerCheck, matchLabels, secretCheck } from "./safety";

describe("secretCheck", () => {
  it.each(cases.secret)("$text", (c) => {
    expect(secretCheck(c.text)).toEqual({
      blocked: c.block.length > 0,
      blockLabels: c.block,
      masked: c.masked,
      redactedKinds: c.kinds,
    });
  });
});

describe("dangerCheck", () => {
  it.each(cases.danger)("$command", (c) => {
    expect(dangerCheck(c.command)).toEqual({ danger: c.page.length > 0, matched: c.page });
  });

  // Word characters, word boundaries and digits are ASCII in the page: the long s (U+017F) and the
  // Kelvin sign (U+212A) are no letters here, so they neither glue to a word nor fold into "s" or "k".
  it.each([
    ["\u017freboot now", ["reboot/shutdown"]],
    ["echo \u017fhutdown", []],
    ["sudo \u212ainit 0", ["init 0/6 (halt/reboot)"]],
    ["mkfs.\u212a /dev/sdb", ["mkfs (formatar)"]],
  ])("ASCII words: %s", (command, matched) => {
    expect(dangerCheck(command)).toEqual({ danger: matched.length > 0, matched });
  });

  // The backend's table read by the script engine gives the backend's results: the one file holds
  // syntax that both regular-expression engines read alike.
  const backend = rules.danger.backend.map((r) => ({ label: r.label, re: compileRule(r) }));
  it.each(cases.danger)("backend table: $command", (c) => {
    expect(matchLabels(backend, c.command)).toEqual(c.backend);
  });

  // The backend marks a proposal whenever either table matches, so the page's own check never
  // finds a command dangerous that the proposal shows unmarked.
  it.each(cases.danger)("proposal marked: $command", (c) => {
    expect(c.proposal.length > 0).toBe(matchLabels(backend, c.command).length > 0 || dangerCheck(c.command).danger);
  });
});

describe("rules file", () => {
  it("holds the tables in their order and sizes", () => {
    expect(rules.block.map((r) => r.label)).toEqual([
      "chave privada", "AWS access key", "GitHub token", "Google API key", "Slack token", "API secret (sk-)",
      "credencial em texto", "Bearer token", "credencial em variável", "senha em URL", "senha na linha de comando",
      "Basic auth", "chave privada (fim do bloco)", "chave privada PGP", "chave privada PuTTY", "GitLab token",
      "Hugging Face token", "Stripe secret key",
    ]);
    expect(rules.mask.map((r) => r.token)).toEqual(["‹jwt›", "‹email›", "‹ip›", "‹url-creds›"]);
    expect(rules.danger.backend).toHaveLength(20);
    expect(rules.danger.page).toHaveLength(24);
    // The rules that both tables hold after the ones each side started with are the same rules.
    expect(rules.danger.page.slice(15)).toEqual(rules.danger.backend.slice(11));
  });

  it("keeps no state between checks", () => {
    expect(secretCheck("a 10.0.0.1").redactedKinds).toEqual(["‹ip›"]);
    expect(secretCheck("b 10.0.0.2").redactedKinds).toEqual(["‹ip›"]);
  });
});
