// The chat safety rules in the page: the secret check (refuse an excerpt that holds a clear secret,
// mask lower-confidence data) and the command danger check. The rules come from the one rules file
// the backend also compiles in, so the page and the backend's backstop never drift apart.
import rules from "../../../sidecar/agent/safety_rules.json";

export interface RuleSource {
  pattern: string;
  flags: string;
}

export interface Rule {
  label: string;
  re: RegExp;
}

// compileRule: the pattern as a RegExp with the rule's flags (i: any letter case). Without the
// Unicode flag, so that word characters, word boundaries and digits are ASCII only: with it and "i",
// \w and \b would also take the long s and the Kelvin sign for letters.
export function compileRule(rule: RuleSource, global = false): RegExp {
  return new RegExp(rule.pattern, rule.flags + (global ? "g" : ""));
}

// matchLabels: the labels of the rules that match anywhere in text, in table order, each once.
export function matchLabels(table: readonly Rule[], text: string): string[] {
  const out: string[] = [];
  for (const r of table) if (r.re.test(text) && !out.includes(r.label)) out.push(r.label);
  return out;
}

export const SECRET_DETECTORS: readonly Rule[] = rules.block.map((r) => ({ label: r.label, re: compileRule(r) }));
export const REDACTION_RULES: readonly Rule[] = rules.mask.map((r) => ({ label: r.token, re: compileRule(r, true) }));
export const DANGEROUS_COMMAND_RULES: readonly Rule[] = rules.danger.page.map((r) => ({ label: r.label, re: compileRule(r) }));

export interface SecretCheck {
  blocked: boolean;
  blockLabels: string[];
  masked: string;
  redactedKinds: string[];
}

// secretCheck: every detector on the whole text and, whatever they found, the mask rules in order on
// a working copy (each rule that finds something adds its token once and replaces all its matches).
export function secretCheck(text: string): SecretCheck {
  const blockLabels = matchLabels(SECRET_DETECTORS, text);
  let masked = text;
  const redactedKinds: string[] = [];
  for (const r of REDACTION_RULES) {
    if (masked.search(r.re) === -1) continue;
    redactedKinds.push(r.label);
    masked = masked.replace(r.re, () => r.label);
  }
  return { blocked: blockLabels.length > 0, blockLabels, masked, redactedKinds };
}

export interface DangerCheck {
  danger: boolean;
  matched: string[];
}

// dangerCheck: the page's destructive-command rules anywhere in the command.
export function dangerCheck(command: string): DangerCheck {
  const matched = matchLabels(DANGEROUS_COMMAND_RULES, command);
  return { danger: matched.length > 0, matched };
}
