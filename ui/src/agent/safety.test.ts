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
});

describe("rules file", () => {
  it("holds the tables in their order and sizes", () => {
    expect(rules.block.map((r) => r.label)).toEqual([
      "chave privada", "AWS access key", "GitHub token", "Google API key", "Slack token", "API secret (sk-)",
      "credencial em texto", "Bearer token",
    ]);
    expect(rules.mask.map((r) => r.token)).toEqual(["‹jwt›", "‹email›", "‹ip›", "‹url-creds›"]);
    expect(rules.danger.backend).toHaveLength(11);
    expect(rules.danger.page).toHaveLength(15);
  });

  it("keeps no state between checks", () => {
    expect(secretCheck("a 10.0.0.1").redactedKinds).toEqual(["‹ip›"]);
    expect(secretCheck("b 10.0.0.2").redactedKinds).toEqual(["‹ip›"]);
  });
});
