// The import rules of the page (ui/import-rules.json): every source and test file below ui/src is
// read as text, its relative imports (static, type-only and dynamic) are resolved to parts, and
// each import must go to the importer's own layer or one below it, with no circle between parts, and
// never from one folder of a part kept apart (views/<a>/) to another (views/<b>/).
// The checker itself is tried first on small planted trees, so that it is known to fail.
import ts from "typescript";
import { describe, expect, it } from "vitest";
import rules from "../import-rules.json";

/** One layer of the rules: its name and the parts in it. */
type Layer = { name: string; parts: string[] };

/** The rules file as the messages name it. */
const RULES_FILE = "ui/import-rules.json";

/** The part a path below ui/src belongs to: its top folder, or a top file's name before any dot. */
function partOf(path: string): string {
  const slash = path.indexOf("/");
  return slash >= 0 ? path.slice(0, slash) : path.split(".")[0];
}

/** The folder of a part kept apart that a path lies in ("views/hosts"); null for the part's top files. */
function apartFolder(path: string, apart: string[]): string | null {
  const segs = path.split("/");
  return segs.length > 2 && apart.includes(segs[0]) ? `${segs[0]}/${segs[1]}` : null;
}

/** A relative import resolved against the importing file's folder; null when it leaves ui/src. */
function resolve(from: string, target: string): string | null {
  const out = from.split("/").slice(0, -1);
  for (const seg of target.split("/")) {
    if (seg === "..") {
      if (!out.length) return null;
      out.pop();
    } else if (seg !== ".") out.push(seg);
  }
  return out.join("/");
}

/** Each circle among the parts' imports, as the parts in order (first one repeated at the end). */
function circles(edges: Map<string, Set<string>>): string[][] {
  const found: string[][] = [];
  const seen = new Set<string>();
  const key = (c: string[]) => [...c.slice(0, -1)].sort().join(" ");
  const visit = (node: string, path: string[]) => {
    for (const next of edges.get(node) ?? []) {
      const at = path.indexOf(next);
      if (at >= 0) {
        const c = [...path.slice(at), next];
        if (!seen.has(key(c))) {
          seen.add(key(c));
          found.push(c);
        }
      } else visit(next, [...path, next]);
    }
  };
  for (const start of [...edges.keys()].sort()) visit(start, [start]);
  return found;
}

/**
 * Every breach of the layers and of the parts kept apart in `files` (path below ui/src to its text),
 * one message each.
 */
function checkImports(files: Record<string, string>, layers: Layer[], apart: string[] = []): string[] {
  const level = new Map<string, number>();
  layers.forEach((l, i) => l.parts.forEach((p) => level.set(p, i)));
  const problems: string[] = [];
  const unlisted = new Set<string>();
  const edges = new Map<string, Set<string>>();
  const listed = (part: string, where: string) => {
    if (level.has(part)) return true;
    if (!unlisted.has(part)) problems.push(`${where}: the part "${part}" is in no layer of ${RULES_FILE}`);
    unlisted.add(part);
    return false;
  };
  for (const file of Object.keys(files).sort()) {
    const from = partOf(file);
    for (const imp of ts.preProcessFile(files[file], true, true).importedFiles) {
      if (!imp.fileName.startsWith(".")) continue;
      const target = resolve(file, imp.fileName);
      if (target === null) continue;
      const to = partOf(target);
      const fromFolder = apartFolder(file, apart);
      const toFolder = apartFolder(target, apart);
      if (fromFolder && toFolder && fromFolder !== toFolder)
        problems.push(`${file} imports "${imp.fileName}": "${fromFolder}" may not import another folder of "${from}" ("${toFolder}")`);
      if (to === from || !listed(from, file) || !listed(to, `${file} imports "${imp.fileName}"`)) continue;
      if (!edges.has(from)) edges.set(from, new Set());
      edges.get(from)!.add(to);
      const a = level.get(from)!;
      const b = level.get(to)!;
      if (b < a)
        problems.push(
          `${file} imports "${imp.fileName}": "${from}" (layer ${layers[a].name}) may not import "${to}" (layer ${layers[b].name}, above it)`,
        );
    }
  }
  for (const c of circles(edges)) problems.push(`the parts import each other in a circle: ${c.join(" → ")}`);
  return problems;
}

const PLANTED_APART = ["views"];

const PLANTED_LAYERS: Layer[] = [
  { name: "top", parts: ["frame"] },
  { name: "middle", parts: ["views", "term"] },
  { name: "bottom", parts: ["model", "rpc"] },
];

describe("the import checker on planted trees", () => {
  it.each<{ what: string; files: Record<string, string>; want: string[] }>([
    {
      what: "imports down the layers and inside a part pass",
      files: {
        "frame/Workspace.tsx": 'import { HostsView } from "../views/hosts/HostsView";\nimport { x } from "./panes";',
        "views/hosts/HostsView.tsx": 'import type { Host } from "../../model/host";\nimport { call } from "../../rpc";',
        "rpc.ts": 'import rules from "../../sidecar/rules.json";',
      },
      want: [],
    },
    {
      what: "a type-only import up a layer fails",
      files: { "views/api.ts": 'import type { Tab } from "../frame/panes";' },
      want: ['views/api.ts imports "../frame/panes": "views" (layer middle) may not import "frame" (layer top, above it)'],
    },
    {
      what: "a dynamic import up a layer fails",
      files: { "model/host.ts": 'const m = () => import("../term/session");' },
      want: ['model/host.ts imports "../term/session": "model" (layer bottom) may not import "term" (layer middle, above it)'],
    },
    {
      what: "two parts of one layer that import each other fail",
      files: {
        "views/agent/AgentPanel.tsx": 'import type { Reader } from "../../term/TerminalPane";',
        "term/PaneBar.tsx": 'export { AgentPanel } from "../views/agent/AgentPanel";',
      },
      want: ["the parts import each other in a circle: term → views → term"],
    },
    {
      what: "a view folder may import its own folders, the views' top files and the parts below",
      files: {
        "views/hosts/HostsView.tsx":
          'import type { ViewApi } from "../api";\nimport { Dialog } from "./forwarding/Dialog";\nimport { KeySelect } from "../../model/keys";',
        "views/hosts/forwarding/Dialog.tsx": 'import { parts } from "../../parts";',
        "views/index.ts": 'const v = () => import("./hosts/HostsView");',
      },
      want: [],
    },
    {
      what: "a view folder importing another view folder fails, whatever the kind of import",
      files: {
        "views/hosts/IdentityFields.tsx": 'import { KeySelect } from "../keychain/KeySelect";',
        "views/hosts/forwarding/Dialog.tsx": 'import type { Rule } from "../../exec/logic";',
        "views/settings/SettingsView.tsx": 'const card = () => import("../../views/agent/ProviderCard");',
      },
      want: [
        'views/hosts/IdentityFields.tsx imports "../keychain/KeySelect": "views/hosts" may not import another folder of "views" ("views/keychain")',
        'views/hosts/forwarding/Dialog.tsx imports "../../exec/logic": "views/hosts" may not import another folder of "views" ("views/exec")',
        'views/settings/SettingsView.tsx imports "../../views/agent/ProviderCard": "views/settings" may not import another folder of "views" ("views/agent")',
      ],
    },
    {
      what: "a part in no layer fails once",
      files: {
        "frame/Sidebar.tsx": 'import { a } from "../agent/safety";\nimport { b } from "../agent/rules";',
      },
      want: [`frame/Sidebar.tsx imports "../agent/safety": the part "agent" is in no layer of ${RULES_FILE}`],
    },
  ])("$what", ({ files, want }) => {
    expect(checkImports(files, PLANTED_LAYERS, PLANTED_APART)).toEqual(want);
  });
});

describe("the page's imports", () => {
  it(`follow ${RULES_FILE}`, () => {
    const sources = import.meta.glob<string>(["./**/*.ts", "./**/*.tsx"], { query: "?raw", import: "default", eager: true });
    const files = Object.fromEntries(Object.entries(sources).map(([path, text]) => [path.replace(/^\.\//, ""), text]));
    expect(Object.keys(files).length).toBeGreaterThan(100);
    expect(checkImports(files, rules.layers, rules.apart)).toEqual([]);
  });
});
