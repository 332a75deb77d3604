// @vitest-environment jsdom
// The import panel in jsdom against a scripted backend: a pasted text is previewed, the commit sends
// that text with the chosen rows, an edit of the text drops the preview, and the result banner.
import { act } from "react";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { PrefsProvider } from "../../../PrefsProvider";
import type { Call } from "../../../useAuth";
import { ImportPanel } from "./ImportPanel";
import { mountBox, unmountBox } from "../../../mountBox.testing";

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const ROW = { port: 22, username: null, identity_file: null, proxy_jump: null, group: null, tags: [], has_password: false };
const PREVIEW = {
  source: "openssh",
  hosts: [
    { ...ROW, alias: "a", address: "a.example", status: "new" },
    { ...ROW, alias: "b", address: "b.example", status: "duplicate" },
    { ...ROW, alias: "c", address: "c.example", status: "new" },
  ],
  warnings: ["Host * ignorado."],
  stats: { total: 3, new: 2, duplicate: 1, invalid: 0 },
};

let root: Root;
let box: HTMLDivElement;
let sent: { method: string; params: Record<string, unknown> }[];

const call = (async (method: string, params?: Record<string, unknown>) => {
  sent.push({ method, params: params ?? {} });
  if (method === "import.preview") return PREVIEW;
  if (method === "import.commit")
    return { created: 1, skipped: 0, failed: 1, failures: [{ alias: "c", reason: "invalid_address" }], sync: { synced: true } };
  throw { code: -32601, message: "Method not found" };
}) as Call;

async function settle() {
  for (let i = 0; i < 5; i++) await act(async () => await new Promise((r) => setTimeout(r, 0)));
}
const text = () => box.textContent ?? "";
const button = (label: string) => [...box.querySelectorAll("button")].find((b) => b.textContent === label)!;
const checkboxes = () => [...box.querySelectorAll<HTMLInputElement>("input[type=checkbox]")];

async function type(value: string) {
  const area = box.querySelector("textarea")!;
  const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
  await act(async () => {
    setter.call(area, value);
    area.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

beforeEach(async () => {
  sent = [];
  ({ box, root } = mountBox());
  await act(async () =>
    root.render(
      <PrefsProvider call={call}>
        <ImportPanel />
      </PrefsProvider>,
    ),
  );
  await settle();
});
afterEach(() => {
  unmountBox({ box, root });
});

describe("import panel", () => {
  it("commits the previewed text with the chosen rows", async () => {
    await type("Host a\nHost b\nHost c\n");
    await act(async () => button("Pré-visualizar o texto colado").click());
    await settle();
    expect(sent.at(-1)).toEqual({ method: "import.preview", params: { source: "openssh", content: "Host a\nHost b\nHost c\n" } });
    expect(text()).toContain("3 encontrados · 2 novos · 1 já existem");
    expect(text()).toContain("⚠ Host * ignorado.");
    expect(text()).toContain("• já existe");
    expect(checkboxes().map((c) => c.checked)).toEqual([true, false, true]);
    await act(async () => checkboxes()[0].click());
    expect(button("Importar 1 selecionado")).toBeTruthy();
    await act(async () => button("Importar 1 selecionado").click());
    await settle();
    expect(sent.at(-1)).toEqual({ method: "import.commit", params: { source: "openssh", content: "Host a\nHost b\nHost c\n", selected: [2] } });
    expect(box.querySelector(".import-result")?.textContent).toBe("Importados 1 · ignorados 0 · falharam 1 · sincronizado⚠ c: endereço inválido");
    expect(checkboxes()).toHaveLength(0);
  });

  it("an edit of the previewed text drops the preview", async () => {
    await type("Host a\n");
    await act(async () => button("Pré-visualizar o texto colado").click());
    await settle();
    expect(checkboxes()).toHaveLength(3);
    await type("Host z\n");
    expect(checkboxes()).toHaveLength(0);
    expect(box.querySelector(".import-preview")).toBeNull();
    expect(sent.filter((s) => s.method === "import.commit")).toHaveLength(0);
  });

  it("after reading the default file, the pasted text stays out of the commit", async () => {
    await act(async () => button("Ler ~/.ssh/config").click());
    await settle();
    expect(sent.at(-1)).toEqual({ method: "import.preview", params: { source: "openssh" } });
    await type("typed later");
    expect(checkboxes()).toHaveLength(3);
    await act(async () => button("Importar 2 selecionados").click());
    await settle();
    expect(sent.at(-1)?.params).toEqual({ source: "openssh", selected: [0, 2] });
  });
});
