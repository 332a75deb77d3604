import { describe, expect, it } from "vitest";
import { DEFAULT_PREFS, TERMINAL_THEMES, tagChipColors, tagHash, themeColors } from "./prefs";

describe("terminal themes", () => {
  it("lists the four themes in chooser order with every slot filled", () => {
    expect(TERMINAL_THEMES.map((t) => [t.id, t.label])).toEqual([
      ["quorvane-dark", "Quorvane Escuro"],
      ["quorvane-light", "Quorvane Claro"],
      ["solarized-dark", "Solarized Escuro"],
      ["high-contrast", "Alto contraste"],
    ]);
    for (const t of TERMINAL_THEMES) {
      expect(Object.keys(t.colors)).toHaveLength(21);
      for (const v of Object.values(t.colors)) expect(v).toMatch(/^#[0-9a-f]{6}$/);
    }
  });

  it.each([
    ["quorvane-light", "background", "#f7f8fa"],
    ["solarized-dark", "brightGreen", "#586e75"],
    ["high-contrast", "selectionBackground", "#3a3a3a"],
    ["quorvane-dark", "brightWhite", "#e8eaf0"],
    ["no-such-theme", "background", "#1a1d21"],
    [undefined, "cursor", "#4c9fd4"],
  ] as const)("theme %s slot %s is %s", (id, slot, value) => {
    expect(themeColors(id)[slot]).toBe(value);
  });
});

describe("tag chip colours", () => {
  it.each([
    ["", 5381],
    ["a", 177670],
    ["prod", ((((5381 * 33 + 112) * 33 + 114) * 33 + 111) * 33 + 100) % 2 ** 32],
  ])("hash of %j is %i", (name, h) => {
    expect(tagHash(name)).toBe(h);
  });

  it("wraps at 32 bits for long names and tells case apart", () => {
    const long = "x".repeat(200);
    const h = tagHash(long);
    expect(h).toBeGreaterThanOrEqual(0);
    expect(h).toBeLessThan(2 ** 32);
    let ref = 5381n;
    for (let i = 0; i < long.length; i++) ref = (ref * 33n + 120n) % 2n ** 32n;
    expect(BigInt(h)).toBe(ref);
    expect(tagHash("prod") % 360).not.toBe(tagHash("Prod") % 360);
  });

  it.each([
    [true, { background: " 70% 93%)", color: " 55% 30%)", borderColor: " 50% 78%)" }],
    [false, { background: " 55% 50% / 0.16)", color: " 70% 73%)", borderColor: " 60% 55% / 0.45)" }],
  ])("light=%s", (light, tails) => {
    const hue = tagHash("prod") % 360;
    const c = tagChipColors("prod", light);
    expect(c).toEqual({
      background: `hsl(${hue}${tails.background}`,
      color: `hsl(${hue}${tails.color}`,
      borderColor: `hsl(${hue}${tails.borderColor}`,
    });
  });
});

describe("factory preferences", () => {
  it("has no WireGuard exclusion list and VELQA first", () => {
    expect(DEFAULT_PREFS.connection.wg_default_exclude).toBeUndefined();
    expect(DEFAULT_PREFS.agent.providers.map((p) => p.name)).toEqual(["VELQA", "Anthropic"]);
    expect(DEFAULT_PREFS.agent.providers[0].base_url).toMatch(/^https:\/\/[^/]+\/api$/);
    expect(DEFAULT_PREFS.behavior.restore_tabs).toBe(true);
  });
});
