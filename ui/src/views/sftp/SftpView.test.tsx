// @vitest-environment jsdom
// The SFTP view in jsdom with a scripted backend: the last listing wins, prompts send the right
// parameters, a cleared row never comes back, and a closed terminal empties the view.
import { act } from "react";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { answerAsk, askShown, waitAsk } from "../../ask/testing";
import type { Call } from "../../useAuth";
import { SftpView, type SftpSession } from "./SftpView";
import type { Entry, Transfer } from "./logic";
import { mountBox } from "../../mountBox.testing";

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Pending = { method: string; params: Record<string, unknown>; resolve: (v: unknown) => void; reject: (e: unknown) => void };

let root: Root;
let box: HTMLDivElement;
let pending: Pending[];
const call = ((method: string, params: Record<string, unknown> = {}) =>
  new Promise<unknown>((resolve, reject) => pending.push({ method, params, resolve, reject }))) as Call;

const entry = (name: string, is_dir = false, dir = "/home/u"): Entry => ({
  name,
  path: `${dir === "/" ? "" : dir}/${name}`,
  is_dir,
  size: 10,
  mtime: 0,
  mode: is_dir ? 0o40755 : 0o100644,
});
const tr = (over: Partial<Transfer>): Transfer => ({
  transfer_id: "t-1",
  direction: "download",
  kind: "file",
  name: "a.txt",
  bytes: 0,
  total: 10,
  state: "queued",
  error: "",
  local_path: "",
  remote_path: "",
  ...over,
});

const sessions: SftpSession[] = [
  { sessionId: "s1", hostLabel: "web" },
  { sessionId: "s2", hostLabel: "db" },
];

async function render(list: SftpSession[]) {
  await act(async () => root.render(<SftpView call={call} sessions={list} />));
}

/** Answers the oldest pending call of `method`. */
async function answer(method: string, value: unknown, fail = false) {
  const i = pending.findIndex((p) => p.method === method);
  expect(i, `${method} pending`).toBeGreaterThanOrEqual(0);
  const [p] = pending.splice(i, 1);
  await act(async () => (fail ? p.reject(value) : p.resolve(value)));
  return p;
}

const text = () => box.textContent ?? "";
const button = (label: string, scope: ParentNode = box) =>
  [...scope.querySelectorAll("button")].find((b) => b.textContent === label) as HTMLButtonElement;
const rowOf = (name: string) => [...box.querySelectorAll(".sftp-row")].find((r) => r.textContent?.includes(` ${name}`)) as HTMLElement;
const click = async (el: Element) => act(async () => (el as HTMLElement).click());

async function choose(id: string) {
  const sel = box.querySelector("select") as HTMLSelectElement;
  await act(async () => {
    sel.value = id;
    sel.dispatchEvent(new Event("change", { bubbles: true }));
  });
}

beforeEach(() => {
  pending = [];
  ({ box, root } = mountBox());
});
afterEach(async () => {
  await act(async () => root.unmount());
  box.remove();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("SftpView", () => {
  it("without sessions asks for a terminal; choosing one lists its start folder", async () => {
    await render([]);
    expect(text()).toContain("Conecte um host primeiro para navegar os arquivos.");
    await render(sessions);
    expect([...box.querySelectorAll("option")].map((o) => o.textContent)).toEqual(["— escolher sessão —", "web", "db"]);
    // Sessions but none chosen: the view says what to do, not only the select.
    expect(text()).toContain("Escolha uma sessão acima para navegar os arquivos.");
    await choose("s1");
    expect(text()).not.toContain("Escolha uma sessão acima");
    const p = await answer("sftp.list", { path: "/home/u", entries: [entry("docs", true), entry("a.txt")] });
    expect(p.params).toEqual({ session_id: "s1" });
    expect(box.querySelector(".sftp-path")?.textContent).toBe("/home/u");
    expect(rowOf("a.txt").textContent).toContain("rw-r--r-- · 10 B");
    expect(rowOf("docs").textContent).toContain("rwxr-xr-x · pasta");
  });

  it("only the last listing asked for is shown", async () => {
    await render(sessions);
    await choose("s1");
    await answer("sftp.list", { path: "/home/u", entries: [entry("one", true)] });
    await click(button("Abrir", rowOf("one")));
    expect(text()).toContain("Carregando…");
    // Another terminal is chosen before the folder's reply: its start folder wins.
    await choose("s2");
    const later = pending.splice(1, 1)[0];
    expect(later.params).toEqual({ session_id: "s2" });
    await act(async () => later.resolve({ path: "/srv", entries: [entry("in-srv", false, "/srv")] }));
    await answer("sftp.list", { path: "/home/u/one", entries: [entry("in-one", false, "/home/u/one")] });
    expect(box.querySelector(".sftp-path")?.textContent).toBe("/srv");
    expect(text()).toContain("in-srv");
    expect(text()).not.toContain("in-one");
  });

  it("prompts send parent-kept renames, octal permissions and refuse bad ones", async () => {
    await render(sessions);
    await choose("s1");
    await answer("sftp.list", { path: "/", entries: [entry("top", true, "/"), entry("f.txt", false, "/")] });
    /** Clicks `b`, checks the question and its pre-filled text, and answers it. */
    const ask = async (b: HTMLButtonElement, question: string, initial: string, typed: string | null) => {
      await click(b);
      expect(await waitAsk()).toBe(question);
      expect(askShown()!.querySelector("input")!.value).toBe(initial);
      await answerAsk(typed !== null, typed ?? undefined);
    };

    await ask(button("Renomear", rowOf("top")), 'Renomear "top" para:', "top", "renamed");
    expect((await answer("sftp.rename", { ok: true })).params).toEqual({ session_id: "s1", src: "/top", dst: "/renamed" });
    await answer("sftp.list", { path: "/", entries: [entry("f.txt", false, "/")] });

    await ask(button("Permissões", rowOf("f.txt")), 'Permissões de "f.txt" (octal, ex.: 644):', "644", "0755");
    expect((await answer("sftp.chmod", { ok: true })).params).toEqual({ session_id: "s1", path: "/f.txt", mode: 493 });
    await answer("sftp.list", { path: "/", entries: [entry("f.txt", false, "/")] });

    for (const bad of ["88", ""]) {
      await ask(button("Permissões", rowOf("f.txt")), 'Permissões de "f.txt" (octal, ex.: 644):', "644", bad);
      expect(text()).toContain("Permissões inválidas — use octal (ex.: 644).");
    }
    await ask(button("Permissões", rowOf("f.txt")), 'Permissões de "f.txt" (octal, ex.: 644):', "644", null);
    expect(pending).toEqual([]);

    // A failed operation shows its text.
    await ask(button("+ Pasta"), "Nome da nova pasta:", "", "x");
    expect((await answer("sftp.mkdir", { message: "permission_denied" }, true)).params).toEqual({ session_id: "s1", path: "/x" });
    expect(text()).toContain("Permissão negada.");
  });

  it("polls while a transfer is active; a cleared row never returns; a finished upload relists", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    await render(sessions);
    await choose("s1");
    await answer("sftp.list", { path: "/home/u", entries: [entry("a.txt")] });
    await click(button("Baixar", rowOf("a.txt")));
    const dl = await answer("sftp.download", { transfer_id: "t-1" });
    expect(dl.params).toEqual({ session_id: "s1", remote_path: "/home/u/a.txt", local_dir: "~/Downloads" });
    expect(box.querySelector(".sftp-transfer")?.textContent).toContain("na fila");

    const input = box.querySelectorAll("input")[1] as HTMLInputElement;
    await act(async () => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      set.call(input, " /tmp/up.bin ");
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await click(button("Enviar"));
    const up = await answer("sftp.upload", { transfer_id: "t-2" });
    expect(up.params).toEqual({ session_id: "s1", local_path: "/tmp/up.bin", remote_dir: "/home/u" });

    await act(async () => vi.advanceTimersByTime(250));
    // A tick while the poll is in flight asks nothing more.
    await act(async () => vi.advanceTimersByTime(250));
    expect(pending.filter((p) => p.method === "sftp.transfers")).toHaveLength(1);
    await answer("sftp.transfers", { transfers: [tr({ state: "done", bytes: 10 }), tr({ transfer_id: "t-2", direction: "upload", name: "up.bin", state: "done" })] });
    // The upload turned done: the folder is listed again.
    expect((await answer("sftp.list", { path: "/home/u", entries: [entry("a.txt"), entry("up.bin")] })).params).toEqual({ session_id: "s1", path: "/home/u" });

    // "Limpar" removes the row at once, even against a poll already under way that still reports it.
    await click(button("Baixar", rowOf("a.txt")));
    await answer("sftp.download", { transfer_id: "t-3" });
    await act(async () => vi.advanceTimersByTime(250));
    await click(button("Limpar", box.querySelector(".sftp-transfer") as HTMLElement));
    expect(await answer("sftp.dismiss", { ok: true })).toMatchObject({ params: { session_id: "s1", transfer_id: "t-1" } });
    await answer("sftp.transfers", {
      transfers: [tr({ state: "done" }), tr({ transfer_id: "t-2", direction: "upload", state: "done" }), tr({ transfer_id: "t-3", state: "running", bytes: 5 })],
    });
    const rows = [...box.querySelectorAll(".sftp-transfer")].map((r) => r.textContent);
    expect(rows).toHaveLength(2);
    expect(rows[1]).toContain("50% · ");
  });

  it("empties when the chosen terminal closes", async () => {
    await render(sessions);
    await choose("s2");
    await answer("sftp.list", { path: "/srv", entries: [entry("x", false, "/srv")] });
    await render([sessions[0]]);
    expect((box.querySelector("select") as HTMLSelectElement).value).toBe("");
    expect(box.querySelector(".sftp-path")).toBeNull();
    expect(box.querySelector(".sftp-row")).toBeNull();
  });
});
