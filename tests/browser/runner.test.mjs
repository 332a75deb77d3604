// The multi-host runner against the built page, the real backend, the cloud API double and a real
// sshd: one command on three hosts (two served by sshd, one on a closed port) shows each host's result,
// a dangerous command waits for the confirmation word, "Cancelar restantes" cancels what has not
// finished, a job the backend lost is no longer followed, and Telnet and jump hosts are refused per row.
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import { after, before, describe, it } from "node:test";
import { cleanupAll, openPage, shot, startSidecar } from "./lib.mjs";
import { LAUNCHER, startSshWorld } from "./sshd_lib.mjs";
import { signIn } from "./term_lib.mjs";

const EMAIL = "runner@quorvane.test";
const PASSWORD = "runner-senha-123";

let ctx, site, cloud, sshd, sc, page;
/** The job id of the last `exec.run` reply the page received. */
let lastJob = null;

/** Notes the job ids of `exec.run` replies on the control channel. */
function watchJobs(p) {
  p.on("websocket", (ws) =>
    ws.on("framereceived", ({ payload }) => {
      try {
        const r = JSON.parse(String(payload)).result;
        if (r && typeof r.job_id === "string" && Array.isArray(r.rows) && !("done" in r)) lastJob = r.job_id;
      } catch {
        /* a binary or non-JSON frame */
      }
    }),
  );
}
before(async () => {
  if (!fs.existsSync(LAUNCHER)) return;
  ({ site, ctx, cloud, sshd } = await startSshWorld(EMAIL, PASSWORD));
  sc = await startSidecar({ apiBaseUrl: cloud.baseUrl });
  page = await openPage(ctx, site.url, { port: sc.port, token: sc.token }, { beforeLoad: watchJobs });
  page.setDefaultTimeout(15000);
  await signIn(page, EMAIL, PASSWORD);
});
after(async () => {
  await sshd?.stop();
  await cleanupAll();
});

/** A loopback port nobody listens on. */
async function closedPort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, "127.0.0.1", r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

const rpc = (method, params = {}) => page.evaluate(([m, p]) => window.__qvCall(m, p), [method, params]);
const view = () => page.locator(".exec-view");
const card = (label) => view().locator(".exec-card").filter({ has: page.locator("strong", { hasText: new RegExp(`^${label}$`) }) });
const status = (label) => card(label).locator(".exec-status");
const hostBox = (name) => view().locator(".exec-host").filter({ hasText: new RegExp(`^${name}`) }).locator("input");
const runButton = () => view().getByRole("button", { name: /^Rodar em \d+ host\(s\)$/ });
const dialog = () => page.getByRole("dialog");

/** Creates a host with a password identity and trusts its key through one terminal opened and closed. */
async function sshHost(label, address) {
  const h = await rpc("vault.create_host", { label, address, port: sshd.port, identity: { username: sshd.user, password: sshd.password } });
  const s = await rpc("term.open", { host_id: h.id, cols: 80, rows: 24, accept_host_key: true });
  await rpc("term.close", { session_id: s.session_id });
  return h;
}

async function openRunner() {
  await page.locator(".sidebar > .item").filter({ has: page.locator("span", { hasText: /^Orquestrador$/ }) }).click();
  await view().locator("h2", { hasText: "⚡ Orquestrador — rodar em N hosts" }).waitFor();
}

describe("multi-host runner", { skip: !fs.existsSync(LAUNCHER) && `${LAUNCHER} not built` }, () => {
  it("runs one command on three hosts and shows each host's result", async () => {
    await sshHost("alfa", "127.0.0.1");
    await sshHost("beta", "127.0.0.2");
    await rpc("vault.create_host", { label: "fechado", address: "127.0.0.1", port: await closedPort(), identity: { username: "x", password: "y" } });
    await openRunner();
    await view().getByText("Hosts (0/3)", { exact: true }).waitFor();

    // Nothing to run yet: no command, then a blank one, then no host.
    assert.equal(await runButton().isDisabled(), true);
    await view().getByLabel("Comando").fill("   ");
    await view().getByRole("button", { name: "todos", exact: true }).click();
    await view().getByText("Hosts (3/3)", { exact: true }).waitFor();
    assert.equal(await runButton().isDisabled(), true);
    await view().getByLabel("Comando").fill('echo "saida-$((6*7))"; echo aviso >&2; exit 3');
    await view().getByRole("button", { name: "limpar", exact: true }).click();
    assert.equal(await runButton().isDisabled(), true);

    // Parallelism is held within 1 and 16.
    const par = view().getByLabel("Paralelismo");
    for (const [typed, shown] of [["40", "16"], ["0", "1"], ["2", "2"]]) {
      await par.fill(typed);
      assert.equal(await par.inputValue(), shown, `parallelism typed ${typed}`);
    }

    for (const name of ["alfa", "beta", "fechado"]) await hostBox(name).check();
    await runButton().click();
    await dialog().getByText("Confirmar execução em 3 host(s)", { exact: true }).waitFor();
    assert.deepEqual(await dialog().locator(".exec-targets li").allTextContents(), ["alfa", "beta", "fechado"]);
    assert.equal(await dialog().locator(".exec-danger").count(), 0, "a harmless command asks for no word");
    await shot(page, "runner-confirm");
    await dialog().getByRole("button", { name: "Rodar", exact: true }).click();
    await dialog().waitFor({ state: "detached" });

    await status("alfa").filter({ hasText: /^exit 3 · \d+ms$/ }).waitFor({ timeout: 40000 });
    await status("beta").filter({ hasText: /^exit 3 · \d+ms$/ }).waitFor({ timeout: 40000 });
    await status("fechado").filter({ hasText: /^⚠ inacessível · \d+ms$/ }).waitFor({ timeout: 40000 });
    await view().getByRole("button", { name: "Cancelar restantes" }).waitFor({ state: "detached" });
    assert.match(await card("alfa").getAttribute("class"), /exec-nonzero/);
    assert.match(await card("fechado").getAttribute("class"), /exec-error/);

    // Output opens on a click; a card without output shows no arrow and does not open.
    assert.equal(await card("alfa").locator(".exec-arrow").textContent(), "▸");
    await card("alfa").locator(".exec-card-head").click();
    assert.equal(await card("alfa").locator(".exec-stdout").textContent(), "saida-42\n");
    assert.equal(await card("alfa").locator(".exec-stderr").textContent(), "aviso\n");
    assert.equal(await card("alfa").locator(".exec-arrow").textContent(), "▾");
    assert.equal(await card("fechado").locator(".exec-arrow").count(), 0);
    await card("fechado").locator(".exec-card-head").click();
    assert.equal(await card("fechado").locator(".exec-output").count(), 0);
    await shot(page, "runner-results");
  });

  it("asks for the word before a dangerous command and cancels the hosts that have not finished", async () => {
    await view().getByLabel("Comando").fill("sleep 20; rm -rf /tmp/qv-runner-nada");
    await view().getByLabel("Paralelismo").fill("1");
    await hostBox("fechado").uncheck();
    await runButton().click();
    const rodar = dialog().getByRole("button", { name: "Rodar", exact: true });
    await dialog().getByText("⚠ Comando potencialmente destrutivo").waitFor();
    assert.match(await dialog().locator(".exec-danger").textContent(), /Roda em 2 host\(s\), sem desfazer\. Digite CONFIRMAR:/);
    assert.equal(await rodar.isDisabled(), true);
    const word = dialog().getByPlaceholder("CONFIRMAR");
    await word.fill("confirma");
    assert.equal(await rodar.isDisabled(), true);
    await word.fill("  confirmar ");
    assert.equal(await rodar.isDisabled(), false);
    await shot(page, "runner-danger");
    await rodar.click();

    // One host at a time: the first runs, the second waits for its slot.
    await status("alfa").filter({ hasText: /^rodando…/ }).waitFor({ timeout: 20000 });
    await status("beta").filter({ hasText: /^na fila$/ }).waitFor();
    assert.equal(await runButton().isDisabled(), true, "no second run while one is going");
    await view().getByRole("button", { name: "Cancelar restantes" }).click();
    await status("alfa").filter({ hasText: /^cancelado · \d+ms$/ }).waitFor({ timeout: 20000 });
    await status("beta").filter({ hasText: /^cancelado$/ }).waitFor();
    await view().getByRole("button", { name: "Cancelar restantes" }).waitFor({ state: "detached" });
    await shot(page, "runner-canceled");
  });

  it("stops following a job the backend no longer knows", async () => {
    await view().getByLabel("Comando").fill("sleep 20");
    await runButton().click();
    await dialog().getByRole("button", { name: "Rodar", exact: true }).click();
    await status("alfa").filter({ hasText: /^rodando…/ }).waitFor({ timeout: 20000 });
    // The job leaves the backend behind the view's back (as at a sign-out).
    assert.equal(typeof lastJob, "string");
    await rpc("exec.forget", { job_id: lastJob });
    await view().getByText("O serviço local não conhece mais este job — acompanhamento encerrado.", { exact: true }).waitFor();
    await view().getByRole("button", { name: "Cancelar restantes" }).waitFor({ state: "detached" });
    assert.equal(await runButton().isDisabled(), false, "a new run is possible");
    await shot(page, "runner-job-gone");
  });

  it("marks Telnet hosts and shows why Telnet and jump hosts cannot run a command", async () => {
    const hosts = await rpc("vault.list", { set_name: "host_set" });
    const alfa = hosts.find((h) => h.label === "alfa");
    await rpc("vault.create_host", { label: "velho", address: "127.0.0.1", port: 23, protocol: "telnet" });
    await rpc("vault.create_host", { label: "pulo", address: "127.0.0.9", port: sshd.port, jump_host_id: alfa.id, identity: { username: sshd.user, password: sshd.password } });
    // The view reads the hosts when it opens.
    await page.locator(".sidebar > .item").filter({ has: page.locator("span", { hasText: /^Hosts$/ }) }).click();
    await openRunner();
    await view().getByText("Hosts (0/5)", { exact: true }).waitFor();
    assert.equal(await view().locator(".exec-host", { hasText: /^velho/ }).locator(".exec-telnet").textContent(), " (telnet)");
    assert.equal(await view().locator(".exec-host", { hasText: /^pulo/ }).locator(".exec-telnet").count(), 0);
    await view().getByLabel("Comando").fill("uptime");
    await hostBox("velho").check();
    await hostBox("pulo").check();
    await runButton().click();
    await dialog().getByRole("button", { name: "Rodar", exact: true }).click();
    await status("velho").filter({ hasText: /^⚠ Telnet não suporta exec — use sessão interativa · \d+ms$/ }).waitFor({ timeout: 20000 });
    await status("pulo").filter({ hasText: /^⚠ host com jump — use sessão interativa · \d+ms$/ }).waitFor({ timeout: 20000 });
    await shot(page, "runner-refused-hosts");
    assert.deepEqual(page.problems, [], "no console errors");
  });
});
