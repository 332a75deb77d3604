// @vitest-environment jsdom
// The runner view in jsdom against a scripted backend: following a job to its end, dropping a finished
// job's output from the backend, and stopping when the backend no longer knows the job.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { PrefsProvider } from "../../PrefsProvider";
import type { Call } from "../../useAuth";
import { JOB_GONE } from "./logic";
import { OrchestratorView } from "./OrchestratorView";
import { mountBox, unmountBox } from "../../mountBox.testing";

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const HOSTS = [{ id: 1, label: "alfa", address: "10.0.0.1", protocol: "ssh" }];
const row = (status: string, extra = {}) => ({
  host_id: 1, label: "alfa", status, exit_code: null, stdout: "", stderr: "", error: null, duration_ms: null, ...extra,
});

type Script = { status: (job: string, n: number) => unknown };
let root: Root;
let box: HTMLDivElement;
let calls: { method: string; params: Record<string, unknown> }[];
let script: Script;
let jobs: number;

const call = (async (method: string, params: Record<string, unknown> = {}) => {
  calls.push({ method, params });
  if (method === "settings.get") return {};
  if (method === "vault.list") return HOSTS;
  if (method === "exec.run") return { job_id: `J${++jobs}`, rows: [row("pending")] };
  if (method === "exec.status") {
    const n = calls.filter((c) => c.method === "exec.status" && c.params.job_id === params.job_id).length;
    return script.status(String(params.job_id), n);
  }
  if (method === "exec.forget" || method === "exec.cancel") return { ok: true };
  throw { code: -32601, message: "Method not found" };
}) as Call;

const wait = (ms: number) => act(async () => await new Promise((r) => setTimeout(r, ms)));
/** Waits (up to 10 s) until `cond` holds. */
async function until(cond: () => boolean) {
  const end = Date.now() + 10000;
  while (!cond()) {
    if (Date.now() > end) throw new Error("condition not reached");
    await wait(50);
  }
}
const text = () => box.textContent ?? "";
const button = (label: string) => [...box.querySelectorAll("button")].find((b) => b.textContent === label)!;
const sent = (method: string) => calls.filter((c) => c.method === method).map((c) => c.params.job_id);

async function mount() {
  await act(async () =>
    root.render(
      <PrefsProvider call={call}>
        <OrchestratorView />
      </PrefsProvider>,
    ),
  );
  await wait(0);
}

async function runOnAlfa(command: string) {
  const area = box.querySelector("textarea")!;
  await act(async () => {
    const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
    set.call(area, command);
    area.dispatchEvent(new Event("input", { bubbles: true }));
  });
  const alfa = box.querySelector<HTMLInputElement>(".exec-host input")!;
  if (!alfa.checked) await act(async () => alfa.click());
  await act(async () => button("Rodar em 1 host(s)").click());
  await act(async () => button("Rodar").click());
}

beforeEach(() => {
  calls = [];
  jobs = 0;
  ({ box, root } = mountBox());
});
afterEach(() => {
  unmountBox({ box, root });
});

describe("runner view", () => {
  it("follows a job to its end, then forgets it when the next run starts and when the view goes", async () => {
    script = { status: (_job, n) => (n < 2 ? { done: false, rows: [row("running")] } : { done: true, rows: [row("done", { exit_code: 0, duration_ms: 9 })] }) };
    await mount();
    await runOnAlfa("uptime");
    expect(text()).toContain("na fila");
    await until(() => text().includes("exit 0 · 9ms"));
    expect(text()).not.toContain("Cancelar restantes");
    const polls = sent("exec.status").length;
    await wait(700);
    expect(sent("exec.status").length).toBe(polls);
    expect(sent("exec.forget")).toEqual([]);

    await runOnAlfa("uptime");
    expect(sent("exec.forget")).toEqual(["J1"]);
    await until(() => !text().includes("Cancelar restantes"));
    act(() => root.unmount());
    root = createRoot(box);
    expect(sent("exec.forget")).toEqual(["J1", "J2"]);
  });

  it("stops following a job the backend no longer knows, and says so", async () => {
    script = {
      status: (_job, n) => {
        if (n === 1) return { done: false, rows: [row("running")] };
        throw { code: -32071, message: "job_not_found" };
      },
    };
    await mount();
    await runOnAlfa("sleep 100");
    await until(() => text().includes(JOB_GONE));
    expect(text()).not.toContain("Cancelar restantes");
    const polls = sent("exec.status").length;
    expect(polls).toBe(2);
    await wait(800);
    expect(sent("exec.status").length).toBe(polls);
    // A job the backend lost is not forgotten again when the view goes.
    act(() => root.unmount());
    root = createRoot(box);
    expect(sent("exec.forget")).toEqual([]);
  });

  it("retries a poll that failed for another reason", async () => {
    script = {
      status: (_job, n) => {
        if (n === 1) throw new Error("sidecar desconectado");
        return { done: true, rows: [row("done", { exit_code: 1 })] };
      },
    };
    await mount();
    await runOnAlfa("false");
    await until(() => text().includes("exit 1"));
    expect(sent("exec.status").length).toBe(2);
    expect(text()).not.toContain(JOB_GONE);
  });
});
