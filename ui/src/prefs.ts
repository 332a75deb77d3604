// The page's copy of the factory preferences, the terminal colour themes and the tag chip colours.

/** Host of the maker's AI service; set with VITE_QV_VELQA_HOST at build time. */
export const VELQA_HOST: string = (import.meta.env.VITE_QV_VELQA_HOST as string | undefined) || "velqa.quorvane.app";

export type Provider = {
  name: string;
  type: string;
  model: string;
  api_key_env: string;
  base_url?: string;
};

export type Prefs = {
  appearance: {
    font_family: string;
    font_size: number;
    theme: string;
    cursor_style: string;
    cursor_blink: boolean;
    tag_colors: boolean;
  };
  behavior: {
    scrollback: number;
    copy_on_select: boolean;
    paste_on_right_click: boolean;
    bell: string;
    never_save_passwords: boolean;
    always_save_passwords: boolean;
    restore_tabs: boolean;
  };
  connection: {
    term: string;
    keepalive: number;
    wg_default_enabled: boolean;
    wg_default_exclude?: unknown[];
  };
  agent: {
    providers: Provider[];
    default_provider: string;
    read_lines: number;
    system_prompt_extra: string;
  };
};

export type PrefsPatch = { [K in keyof Prefs]?: Partial<Prefs[K]> };

export const DEFAULT_PREFS: Prefs = {
  appearance: {
    font_family: "Menlo, Monaco, 'Courier New', monospace",
    font_size: 13,
    theme: "quorvane-dark",
    cursor_style: "block",
    cursor_blink: true,
    tag_colors: true,
  },
  behavior: {
    scrollback: 5000,
    copy_on_select: false,
    paste_on_right_click: false,
    bell: "none",
    never_save_passwords: false,
    always_save_passwords: false,
    restore_tabs: true,
  },
  connection: { term: "xterm-256color", keepalive: 30, wg_default_enabled: false },
  agent: {
    providers: [
      {
        name: "VELQA",
        type: "velqa",
        model: "Quorvane:latest@srv2",
        api_key_env: "VELQA_API_KEY",
        base_url: `https://${VELQA_HOST}/api`,
      },
      { name: "Anthropic", type: "anthropic", model: "claude-opus-4-8", api_key_env: "ANTHROPIC_API_KEY" },
    ],
    default_provider: "VELQA",
    read_lines: 100,
    system_prompt_extra: "",
  },
};

export type ThemeColors = {
  background: string;
  foreground: string;
  cursor: string;
  cursorAccent: string;
  selectionBackground: string;
  black: string;
  red: string;
  green: string;
  yellow: string;
  blue: string;
  magenta: string;
  cyan: string;
  white: string;
  brightBlack: string;
  brightRed: string;
  brightGreen: string;
  brightYellow: string;
  brightBlue: string;
  brightMagenta: string;
  brightCyan: string;
  brightWhite: string;
};

export type TerminalTheme = { id: string; label: string; colors: ThemeColors };

const SLOTS: (keyof ThemeColors)[] = [
  "background", "foreground", "cursor", "cursorAccent", "selectionBackground",
  "black", "red", "green", "yellow", "blue", "magenta", "cyan", "white",
  "brightBlack", "brightRed", "brightGreen", "brightYellow", "brightBlue", "brightMagenta", "brightCyan", "brightWhite",
];

function theme(id: string, label: string, values: string): TerminalTheme {
  const v = values.trim().split(/\s+/);
  const colors = Object.fromEntries(SLOTS.map((s, i) => [s, v[i]])) as ThemeColors;
  return { id, label, colors };
}

// Colours in slot order (see SLOTS).
export const TERMINAL_THEMES: TerminalTheme[] = [
  theme("quorvane-dark", "Quorvane Escuro", `
    #1a1d21 #e8eaf0 #4c9fd4 #1a1d21 #2e3340
    #13151a #e05d5d #4caf82 #d8b34a #4c9fd4 #a06bd4 #4cc4c4 #c8cdd9
    #565d72 #ef7a7a #6fd1a0 #f0cf6a #6fb8e8 #bd8fe8 #6fdede #e8eaf0`),
  theme("quorvane-light", "Quorvane Claro", `
    #f7f8fa #1f2733 #2f6fbf #f7f8fa #cfe0f5
    #1f2733 #c0392b #2e7d52 #9a7d0a #2f6fbf #8e44ad #157f7f #d7dbe2
    #5b6470 #e05d5d #4caf82 #c79a17 #4c9fd4 #a06bd4 #1fa3a3 #1f2733`),
  theme("solarized-dark", "Solarized Escuro", `
    #002b36 #839496 #93a1a1 #002b36 #073642
    #073642 #dc322f #859900 #b58900 #268bd2 #d33682 #2aa198 #eee8d5
    #586e75 #cb4b16 #586e75 #657b83 #839496 #6c71c4 #93a1a1 #fdf6e3`),
  theme("high-contrast", "Alto contraste", `
    #000000 #ffffff #ffffff #000000 #3a3a3a
    #000000 #ff5f5f #5fff5f #ffff5f #5f9fff #ff5fff #5fffff #ffffff
    #7f7f7f #ff8787 #87ff87 #ffff87 #87afff #ff87ff #87ffff #ffffff`),
];

/** The colours of a theme; an unknown id yields the first theme. */
export function themeColors(id: unknown): ThemeColors {
  return (TERMINAL_THEMES.find((t) => t.id === id) ?? TERMINAL_THEMES[0]).colors;
}

/** djb2 over the UTF-16 code units, kept within 32 bits. */
export function tagHash(name: string): number {
  let h = 5381;
  for (let i = 0; i < name.length; i++) h = (Math.imul(h, 33) + name.charCodeAt(i)) >>> 0;
  return h;
}

export type ChipColors = { background: string; color: string; borderColor: string };

/** Colours of a tag chip: one hue per name, the lightness after the theme. */
export function tagChipColors(name: string, light: boolean): ChipColors {
  const h = tagHash(name) % 360;
  if (light) return { background: `hsl(${h} 70% 93%)`, color: `hsl(${h} 55% 30%)`, borderColor: `hsl(${h} 50% 78%)` };
  return {
    background: `hsl(${h} 55% 50% / 0.16)`,
    color: `hsl(${h} 70% 73%)`,
    borderColor: `hsl(${h} 60% 55% / 0.45)`,
  };
}
