// The management views against the built page, the real backend, the cloud API double and a real
// sshd: a host added in the editor and opened from the list, keys generated and imported in the
// keychain, groups and tags, bulk actions, a -L forwarding rule carrying bytes, the known hosts and
// the reachability marks.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { answerQuestion, cleanupAll, launchBrowser, openPage, shot, startCloudDouble, startSidecar, startStaticServer, tempDir } from "./lib.mjs";
import { LAUNCHER, startSshd } from "./sshd_lib.mjs";
import { inState, pane, paneIds, signIn, typeIn, waitBuffer } from "./term_lib.mjs";

const EMAIL = "vera@quorvane.test";
// The sshd's second address: not a name of this machine, so the hosts view probes it.
const REMOTE = "127.0.0.2";
const PASSWORD = "vera-senha-123";

let ctx, site, cloud, sshd, sc, page;
/** The browser's own dialogs: the page never opens one (it asks in the page). */
const browserDialogs = [];

before(async () => {
  if (!fs.existsSync(LAUNCHER)) return;
  site = await startStaticServer();
  ctx = await launchBrowser();
  await ctx.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(site.url).origin });
  cloud = await startCloudDouble();
  await cloud.account({ email: EMAIL, password: PASSWORD });
  sshd = await startSshd();
  sc = await startSidecar({ apiBaseUrl: cloud.baseUrl });
  page = await openPage(ctx, site.url, { port: sc.port, token: sc.token });
  page.setDefaultTimeout(15000);
  page.on("dialog", (d) => {
    browserDialogs.push(d.message());
    void d.dismiss();
  });
  await signIn(page, EMAIL, PASSWORD);
});
after(async () => {
  await sshd?.stop();
  await cleanupAll();
});

/** A loopback port nobody listens on. */
async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, "127.0.0.1", r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

const view = () => page.locator(".view");
const modal = () => page.locator(".modal").last();
/** The open form's submit button. */
const submitButton = () => modal().locator('button[type="submit"]');
const card = (label) => page.locator(".host-card").filter({ has: page.locator(".host-label", { hasText: new RegExp(`^${label}$`) }) });
const vault = (method, params = {}) => page.evaluate(([m, p]) => window.__qvCall(m, p), [method, params]);

async function goTo(name) {
  const exact = new RegExp(`^${name}$`);
  await page.locator(".sidebar > .item").filter({ has: page.locator("span", { hasText: exact }) }).click();
  await view().locator("h2").filter({ hasText: exact }).waitFor();
}

/** Re-opens the hosts view (so it loads again) and waits for its list. */
async function reopenHosts() {
  await goTo("Snippets");
  await goTo("Hosts");
  await page.locator(".view-body .muted", { hasText: "Carregando…" }).waitFor({ state: "detached" });
}

/** Picks an option of the editor's select labelled `label` by its visible text. */
async function choose(label, optionText) {
  const sel = modal().getByLabel(label, { exact: true });
  const value = await sel.locator("option", { hasText: optionText }).first().getAttribute("value");
  await sel.selectOption(value);
}

/** Opens a host from its card and waits for its pane to reach `state`; answers the pane id. */
async function openFromCard(label, state) {
  const before = new Set(await page.locator(".term-pane").evaluateAll((els) => els.map((e) => e.dataset.pane)));
  await card(label).click();
  const id = (await paneIds(page)).find((p) => !before.has(p));
  assert.ok(id, "no new pane");
  await inState(page, id, state);
  return id;
}

/** Opens a host, trusting its key when asked, and checks a command's output in its terminal. */
async function openAndRun(label, { trust }) {
  const id = await openFromCard(label, trust ? "need-hostkey" : "connected");
  if (trust) {
    await pane(page, id).getByRole("button", { name: /Confiar e conectar/ }).click();
    await inState(page, id, "connected");
  }
  await typeIn(page, id, "echo views-$((6*7))\n");
  await waitBuffer(page, id, /^views-42$/m);
  return id;
}

async function closeTabs() {
  while (await page.locator(".tab-strip .tab-close").count()) await page.locator(".tab-strip .tab-close").first().click();
}

describe("management views", { skip: !fs.existsSync(LAUNCHER) && `${LAUNCHER} not built` }, () => {
  let closedPort;

  it("adds a host with a password identity, finds it, opens it, trusts its key and runs a command", async () => {
    // The hosts view opens with its empty state; the opening pull either succeeds or shows its failure.
    await view().getByText("Nenhum host cadastrado", { exact: true }).waitFor({ timeout: 20000 });
    await page.locator(".sync-banner").waitFor({ state: "detached" });
    await shot(page, "views-hosts-empty");

    // A password identity in the keychain.
    await goTo("Keychain");
    await view().getByRole("button", { name: "+ Nova identidade" }).click();
    await modal().getByLabel("Usuário", { exact: true }).fill(sshd.user);
    await modal().getByLabel("Nome (label)", { exact: true }).fill("teste-senha");
    await modal().locator('input[type="password"]').fill(sshd.password);
    await modal().getByRole("button", { name: "Criar", exact: true }).click();
    await view().getByText("Salvo localmente; sincronização pendente.", { exact: true }).waitFor();
    const row = view().locator('[data-identity="teste-senha"]');
    assert.equal(await row.locator(".muted").innerText(), `${sshd.user} · 🔒 senha salva`);

    // The host, made in the editor with that identity.
    await goTo("Hosts");
    await view().getByRole("button", { name: "+ Novo host" }).first().click();
    assert.equal(await modal().locator("h3").innerText(), "Novo host");
    await modal().getByLabel("Nome", { exact: true }).fill("web-01");
    await modal().getByLabel("Endereço", { exact: true }).fill(REMOTE);
    await modal().getByLabel("Porta", { exact: true }).fill(String(sshd.port));
    await choose("Identidade", "teste-senha");
    await shot(page, "views-host-editor");
    assert.equal(await submitButton().innerText(), "Criar");
    await submitButton().click();
    await card("web-01").waitFor();
    const banner = page.locator("[data-banner]");
    assert.equal(await banner.locator("span").first().innerText(), "Salvo localmente; sincronização pendente.");

    // The retry: push and pull, then either the banner goes or the failure is shown.
    await banner.getByRole("button", { name: "↻ Tentar novamente" }).click();
    await page.waitForFunction(() => {
      const b = document.querySelector("[data-banner]");
      return !b || /^Sincronização falhou: .+/.test(b.querySelector("span")?.textContent ?? "");
    });

    // A second host on a closed port, made through the backend; the view shows it after a reload.
    closedPort = await freePort();
    await vault("vault.create_host", { label: "web-02", address: REMOTE, port: closedPort, identity: { username: "x" } });
    await reopenHosts();
    assert.equal(await card("web-01").locator(".muted").innerText(), `${sshd.user}@${REMOTE}:${sshd.port}`);

    // Reachability: the sshd answers, the closed port does not.
    await card("web-01").locator('.dot[data-reach="up"]').waitFor({ timeout: 15000 });
    await card("web-02").locator('.dot[data-reach="down"]').waitFor({ timeout: 15000 });
    assert.equal(await card("web-02").locator(".dot").getAttribute("title"), "Sem resposta na porta — pode ser firewall/rota, não significa que está fora");
    await shot(page, "views-hosts-list");

    // Search: the words narrow the list and the counter shows shown/total.
    await view().getByPlaceholder("Buscar por nome, IP, usuário, grupo ou tag…").fill("WEB 01");
    await card("web-02").waitFor({ state: "detached" });
    assert.equal(await view().locator(".search-count").innerText(), "1/2");
    await view().getByPlaceholder("Buscar por nome, IP, usuário, grupo ou tag…").fill("nada-disso");
    await view().getByText("Nenhum host corresponde à busca", { exact: true }).waitFor();
    await view().getByPlaceholder("Buscar por nome, IP, usuário, grupo ou tag…").fill("web-01");

    // A click opens it in a tab: its key is asked once, then the command's output shows.
    await openAndRun("web-01", { trust: true });
    await shot(page, "views-host-terminal");
    await closeTabs();
    await view().getByPlaceholder("Buscar por nome, IP, usuário, grupo ou tag…").fill("");
  });

  it("lists the trusted key in the known hosts and forgets it; the next open asks again", async () => {
    await goTo("Known Hosts");
    const entry = view().locator(`[data-known-host="[${REMOTE}]:${sshd.port}"]`);
    await entry.waitFor();
    assert.match(await entry.innerText(), /ssh-ed25519 SHA256:[A-Za-z0-9+/]+/);
    await shot(page, "views-known-hosts");
    await entry.getByRole("button", { name: "Esquecer" }).click();
    await view().getByText("Nenhum host verificado ainda", { exact: true }).waitFor();
    assert.deepEqual(await vault("term.list_known_hosts"), []);
    await goTo("Hosts");
    await openAndRun("web-01", { trust: true });
    await closeTabs();
  });

  it("generates an Ed25519 key whose public line lets a host in without a password", async () => {
    await goTo("Keychain");
    // Nothing to merge: the dry run says so and nothing is asked.
    await view().getByRole("button", { name: "Mesclar Duplicatas" }).click();
    await view().getByText("Nada a mesclar — sem duplicatas.", { exact: true }).waitFor();
    assert.equal(await page.locator(".ask-dialog").count(), 0);
    await view().getByRole("button", { name: "+ Nova chave" }).click();
    assert.equal(await modal().locator("h3").innerText(), "Nova chave SSH");
    await modal().getByLabel("Nome (label)", { exact: true }).fill("chave-nova");
    await modal().getByRole("button", { name: "Gerar", exact: true }).last().click();
    const keyRow = view().locator('[data-key="chave-nova"]');
    await keyRow.waitFor();
    assert.match(await keyRow.innerText(), /\(ed25519\)[\s\S]*SHA256:/);
    await keyRow.getByRole("button", { name: "Copiar pública" }).click();
    await view().getByText("Chave pública copiada.", { exact: true }).waitFor();
    const line = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(line, /^ssh-ed25519 [A-Za-z0-9+/=]+ chave-nova$/);
    assert.equal(await sshd.command(`authorize ${line}`), "ok");
    await shot(page, "views-keychain");

    // An identity with that key and no password, and a host that uses it.
    await view().getByRole("button", { name: "+ Nova identidade" }).click();
    await modal().getByLabel("Usuário", { exact: true }).fill(sshd.user);
    await modal().getByLabel("Nome (label)", { exact: true }).fill("teste-chave");
    await choose("Chave SSH", "chave-nova (ed25519)");
    await modal().getByRole("button", { name: "Criar", exact: true }).click();
    await view().locator('[data-identity="teste-chave"]').waitFor();
    assert.equal(await view().locator('[data-identity="teste-chave"] .muted').innerText(), `${sshd.user} · 🔑 chave-nova`);

    // The key is in use: deleting it is refused with the identity's name and changes nothing.
    await keyRow.getByRole("button", { name: "Excluir" }).click();
    assert.equal((await answerQuestion(page)).text, 'Excluir a chave "chave-nova"?');
    await view().getByText("Em uso por identidades: teste-chave", { exact: true }).waitFor();
    await keyRow.waitFor();

    await goTo("Hosts");
    await view().getByRole("button", { name: "+ Novo host" }).first().click();
    await modal().getByLabel("Nome", { exact: true }).fill("web-chave");
    await modal().getByLabel("Endereço", { exact: true }).fill("127.0.0.1");
    await modal().getByLabel("Porta", { exact: true }).fill(String(sshd.port));
    await choose("Identidade", "teste-chave");
    await submitButton().click();
    await card("web-chave").waitFor();
    const local = view().locator(".host-group", { has: page.locator("h4", { hasText: /^Esta máquina \(1\)$/ }) });
    await local.locator(".host-card", { hasText: "web-chave" }).waitFor();
    assert.equal(await card("web-chave").getAttribute("title"), "Abrir terminal nesta máquina");
    assert.equal(await card("web-chave").locator(".dot").count(), 0);
    await openAndRun("web-chave", { trust: true });
    await closeTabs();
  });

  it("imports a passphrase-protected key: asks for the passphrase and refuses a wrong one", async () => {
    const dir = tempDir("qv-keys-");
    const file = path.join(dir, "k");
    execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "segredo-9", "-C", "", "-f", file]);
    const pem = fs.readFileSync(file, "utf8");
    await goTo("Keychain");
    await view().getByRole("button", { name: "+ Nova chave" }).click();
    await modal().getByRole("button", { name: "Importar", exact: true }).first().click();
    await modal().getByLabel("Nome (label)", { exact: true }).fill("importada");
    await modal().getByLabel("Chave privada (PEM)", { exact: true }).fill(pem);
    const submit = modal().getByRole("button", { name: "Importar", exact: true }).last();
    const cases = [
      ["", "A chave exige uma senha (passphrase)."],
      ["errada", "Chave privada inválida ou corrompida."],
    ];
    for (const [pass, text] of cases) {
      await modal().getByLabel("Senha da chave (se houver)", { exact: true }).fill(pass);
      await submit.click();
      await modal().locator(".error-line", { hasText: text }).waitFor();
    }
    await shot(page, "views-key-import-error");
    assert.equal((await vault("keys.list")).filter((k) => k.label === "importada").length, 0);
    await modal().getByLabel("Senha da chave (se houver)", { exact: true }).fill("segredo-9");
    await submit.click();
    await view().locator('[data-key="importada"]').waitFor();
  });

  it("nests groups, refuses a cycle, filters by tag and words, and moves and deletes in bulk", async () => {
    await goTo("Hosts");
    await view().getByRole("button", { name: "Grupos/Tags" }).click();
    assert.equal(await modal().locator("h3").innerText(), "Grupos & Tags");
    for (const g of ["Europa", "Lisboa"]) {
      await modal().getByLabel("novo grupo", { exact: true }).fill(g);
      await modal().getByLabel("novo grupo", { exact: true }).press("Enter");
      await modal().locator(`[data-group="${g}"]`).waitFor();
    }
    await modal().getByLabel("Grupo pai de Lisboa").selectOption({ label: "↳ Europa" });
    await page.waitForFunction(() => document.querySelector('[aria-label="Grupo pai de Lisboa"]')?.selectedOptions[0]?.text === "↳ Europa");
    const groupsBefore = await vault("vault.list", { set_name: "group_set" });
    await modal().getByLabel("Grupo pai de Europa").selectOption({ label: "↳ Lisboa" });
    await modal().locator(".error-line", { hasText: "Não é possível: criaria um ciclo de grupos." }).waitFor();
    assert.equal(await modal().getByLabel("Grupo pai de Europa").inputValue(), "");
    assert.deepEqual(await vault("vault.list", { set_name: "group_set" }), groupsBefore);

    // Tags: a name equal to a stored one in another case is refused in the page.
    await modal().getByLabel("nova tag", { exact: true }).fill("prod");
    await modal().getByLabel("nova tag", { exact: true }).press("Enter");
    await modal().locator('[data-tag="prod"]').waitFor();
    await modal().getByLabel("nova tag", { exact: true }).fill(" PROD ");
    await modal().getByText("Já existe uma tag com esse nome.", { exact: true }).waitFor();
    assert.equal(await modal().locator(".dialog-section", { hasText: "Tags" }).getByRole("button", { name: "Criar" }).isDisabled(), true);
    await shot(page, "views-groups-tags");
    await modal().getByRole("button", { name: "Fechar" }).click();

    // web-01 and web-02 carry the tag; web-chave does not.
    const tags = await vault("vault.list", { set_name: "tag_set" });
    const prod = tags.find((t) => t.label === "prod").id;
    const hosts = await vault("vault.list", { set_name: "host_set" });
    for (const h of hosts.filter((x) => x.label === "web-01" || x.label === "web-02"))
      await vault("vault.set_host_tags", { host_id: h.id, tag_ids: [prod] });
    await reopenHosts();
    const labels = () => view().locator(".host-card .host-label").allInnerTexts();
    assert.deepEqual((await labels()).sort(), ["web-01", "web-02", "web-chave"]);
    await view().locator(".tag-filter").getByRole("button", { name: "prod" }).click();
    await card("web-chave").waitFor({ state: "detached" });
    assert.deepEqual((await labels()).sort(), ["web-01", "web-02"]);
    // Every word must match: "web-02" alone tells the two tagged hosts apart (a bare "02" could also
    // match web-01's port, which the test's sshd picks at random).
    await view().getByPlaceholder("Buscar por nome, IP, usuário, grupo ou tag…").fill("prod web-02");
    await card("web-01").waitFor({ state: "detached" });
    assert.deepEqual(await labels(), ["web-02"]);
    await shot(page, "views-hosts-filtered");
    await view().getByPlaceholder("Buscar por nome, IP, usuário, grupo ou tag…").fill("");
    await view().locator(".tag-filter").getByRole("button", { name: "prod" }).click();

    // Bulk move: a click and a Shift-click select the range of the display order.
    await view().getByRole("button", { name: "Selecionar", exact: true }).click();
    const order = await labels();
    await card(order[0]).click();
    await card(order[1]).click({ modifiers: ["Shift"] });
    await view().locator(".bulk-bar").getByText("2 selecionados", { exact: true }).waitFor();
    await view().locator(".bulk-bar select").selectOption({ label: "Lisboa" });
    await page.locator("[data-banner]").getByText("2 host(s) movido(s); sincronização pendente.", { exact: true }).waitFor();
    await view().locator(".host-group h4", { hasText: "Lisboa" }).waitFor();
    const moved = (await vault("vault.list", { set_name: "host_set" })).filter((h) => h.group === "Lisboa").map((h) => h.label);
    assert.deepEqual(moved.sort(), order.slice(0, 2).sort());
    await shot(page, "views-hosts-moved");

    // Bulk delete: refused confirmation changes nothing; accepted, the host goes.
    const victim = order.find((l) => l !== "web-01" && l !== "web-chave") ?? order[2];
    await view().getByRole("button", { name: "Selecionar", exact: true }).click();
    await card(victim).click();
    // Asked in the page, in its style; "Cancelar" and Escape change nothing.
    await view().locator(".bulk-bar").getByRole("button", { name: "Excluir" }).click();
    await page.locator(".ask-dialog").waitFor();
    await shot(page, "views-bulk-delete-question");
    assert.equal((await answerQuestion(page, { accept: false })).text, "Excluir 1 host(s)? Esta ação não pode ser desfeita.");
    await view().locator(".bulk-bar").getByRole("button", { name: "Excluir" }).click();
    await answerQuestion(page, { key: "Escape" });
    assert.equal((await vault("vault.list", { set_name: "host_set" })).length, 3);
    await view().locator(".bulk-bar").getByRole("button", { name: "Excluir" }).click();
    assert.equal((await answerQuestion(page, { key: "Enter" })).text, "Excluir 1 host(s)? Esta ação não pode ser desfeita.");
    await page.locator("[data-banner]").getByText("1 host(s) excluído(s); sincronização pendente.", { exact: true }).waitFor();
    await card(victim).waitFor({ state: "detached" });
    assert.equal((await vault("vault.list", { set_name: "host_set" })).some((h) => h.label === victim), false);
    assert.deepEqual(browserDialogs, []);
  });

  it("carries bytes through a -L rule made in the forwarding dialog", async () => {
    const echo = net.createServer((s) => s.pipe(s));
    await new Promise((r) => echo.listen(0, "127.0.0.1", r));
    const localPort = await freePort();
    try {
      await reopenHosts();
      await card("web-01").getByTitle("Túneis (port forwarding)").click();
      assert.equal(await modal().locator("h3").innerText(), "Port forwarding — web-01");
      await modal().getByText("Nenhuma regra.", { exact: true }).waitFor();
      await modal().getByRole("button", { name: "+ Nova regra" }).click();
      await modal().getByLabel("Nome", { exact: true }).fill("eco");
      await modal().getByLabel("Porta local", { exact: true }).fill(String(localPort));
      await modal().getByLabel("Destino (host)", { exact: true }).fill("127.0.0.1");
      await modal().getByLabel("Porta destino", { exact: true }).fill(String(echo.address().port));
      await modal().getByRole("button", { name: "Adicionar" }).click();
      const summary = `local 127.0.0.1:${localPort} → 127.0.0.1:${echo.address().port}`;
      await modal().getByText(summary, { exact: true }).waitFor();
      await shot(page, "views-port-forward");
      await modal().getByRole("button", { name: "Fechar" }).click();

      const id = await openFromCard("web-01", "connected");
      const got = await new Promise((resolve, reject) => {
        const s = net.connect(localPort, "127.0.0.1", () => s.write("eco-através-do-túnel"));
        let buf = "";
        s.setEncoding("utf8");
        s.on("data", (d) => {
          buf += d;
          if (buf.length >= "eco-através-do-túnel".length) {
            s.end();
            resolve(buf);
          }
        });
        s.on("error", reject);
        setTimeout(() => reject(new Error(`no echo through port ${localPort}: ${buf}`)), 10000);
      });
      assert.equal(got, "eco-através-do-túnel");
      await typeIn(page, id, "echo still-$((2+3))\n");
      await waitBuffer(page, id, /^still-5$/m);
      await closeTabs();
    } finally {
      echo.close();
    }
    assert.deepEqual(page.problems, []);
  });
  it("snippets: preview, a start-up snippet chosen in the editor, a jump host picked and cleared, and in-use refusals", async () => {
    await goTo("Snippets");
    await view().getByText("Nenhum snippet", { exact: true }).waitFor();
    await view().getByRole("button", { name: "+ Novo snippet" }).click();
    assert.equal(await modal().locator("h3").innerText(), "Novo snippet");
    await submitButton().click();
    await modal().locator(".error-line", { hasText: "Informe um nome." }).waitFor();
    await modal().getByLabel("Nome", { exact: true }).fill("arranque");
    await modal().getByLabel("Script", { exact: true }).fill("\nuptime");
    await submitButton().click();
    const row = view().locator('[data-snippet="arranque"]');
    await row.waitFor();
    assert.equal(await row.locator(".mono").innerText(), "—");
    assert.equal(await view().locator("[data-banner]").innerText(), "Salvo localmente; sincronização pendente.");
    await shot(page, "views-snippets");

    // web-01 gets the snippet and, for a while, web-chave as its jump host.
    await reopenHosts();
    await card("web-01").getByTitle("Editar").click();
    assert.equal(await modal().locator("h3").innerText(), "Editar host");
    assert.equal(await submitButton().innerText(), "Salvar");
    await choose("Snippet de inicialização", "arranque");
    await modal().getByRole("button", { name: "Escolher bastião…" }).click();
    const picker = page.locator(".host-picker");
    assert.equal(await picker.locator("h3").innerText(), "Jump host — escolher bastião");
    await picker.locator(".card", { hasText: "web-chave" }).waitFor();
    assert.equal(await picker.locator(".card", { hasText: "web-01" }).count(), 0);
    assert.equal(await picker.getByRole("button", { name: /^Mesmo host/ }).count(), 0);
    await picker.locator(".card", { hasText: "web-chave" }).click();
    assert.equal(await modal().getByLabel("Jump host (bastião)", { exact: true }).inputValue(), "web-chave");
    await submitButton().click();
    await modal().waitFor({ state: "detached" });
    const web01 = async () => (await vault("vault.list", { set_name: "host_set" })).find((h) => h.label === "web-01");
    const snippetId = (await vault("vault.list", { set_name: "snippet_set" }))[0].id;
    assert.equal((await web01()).startup_snippet_id, snippetId);
    assert.equal((await web01()).jump_host_label, "web-chave");
    await card("web-01").getByTitle("Editar").click();
    await modal().getByRole("button", { name: "Limpar" }).click();
    await submitButton().click();
    await modal().waitFor({ state: "detached" });
    assert.equal((await web01()).jump_host_id, null);
    assert.equal((await web01()).startup_snippet_id, snippetId);

    // Records in use are kept, with the names of their users.
    await goTo("Snippets");
    await row.getByRole("button", { name: "Excluir" }).click();
    await answerQuestion(page);
    await view().getByText("Em uso por hosts: web-01", { exact: true }).waitFor();
    await row.waitFor();
    await goTo("Keychain");
    await view().locator('[data-identity="teste-senha"]').getByRole("button", { name: "Excluir" }).click();
    await answerQuestion(page);
    await view().getByText("Em uso por hosts: web-01", { exact: true }).waitFor();
    await view().locator('[data-identity="teste-senha"]').waitFor();
    assert.deepEqual(page.problems, []);
  });
  it("WireGuard in the editor: a refused text names its field, a stored one is revealed and removed, the default tunnel check box", async () => {
    const key = () => Buffer.from(Array.from({ length: 32 }, (_, i) => (i * 7 + 3) & 255)).toString("base64");
    const wg = `[Interface]\nPrivateKey = ${key()}\nAddress = 10.9.0.2/32\n\n[Peer]\nPublicKey = ${key()}\nEndpoint = 10.9.0.1:51820\nAllowedIPs = 10.9.0.0/24\n`;
    await reopenHosts();
    const wgField = () => modal().locator("textarea.script");
    await card("web-01").getByTitle("Editar").click();
    assert.equal(await wgField().getAttribute("placeholder"), "(opcional) cole o config wg-quick: seções [Interface] e [Peer]");
    await wgField().fill("[Interface]\nsem peer");
    await submitButton().click();
    await modal().locator(".error-line", { hasText: "Campo inválido: wg_config." }).waitFor();
    await wgField().fill(wg);
    await submitButton().click();
    await modal().waitFor({ state: "detached" });
    const web01 = async () => (await vault("vault.list", { set_name: "host_set" })).find((h) => h.label === "web-01");
    assert.equal((await web01()).has_wg_config, true);
    // A host behind its own tunnel is not probed: no dot.
    await reopenHosts();
    assert.equal(await card("web-01").locator(".dot").count(), 0);

    await card("web-01").getByTitle("Editar").click();
    assert.equal(await wgField().getAttribute("placeholder"), "WireGuard configurado — cole para substituir; em branco mantém o atual");
    await modal().getByRole("button", { name: "Revelar/editar" }).click();
    await page.waitForFunction((t) => document.querySelector(".modal textarea.script")?.value === t, wg);
    await shot(page, "views-host-editor-wireguard");
    await modal().getByRole("button", { name: "Remover", exact: true }).click();
    assert.equal((await answerQuestion(page)).text, "Remover a configuração WireGuard deste host?");
    assert.equal(await wgField().inputValue(), "");
    assert.equal(await wgField().getAttribute("placeholder"), "(será removida ao salvar)");
    await submitButton().click();
    await modal().waitFor({ state: "detached" });
    assert.equal((await web01()).has_wg_config, false);

    // With a default tunnel stored and on, the check box edits the host's exclusion.
    await vault("settings.set_wg_default", { config: wg });
    await vault("settings.set", { prefs: { connection: { wg_default_enabled: true } } });
    const exclude = async () => (await vault("settings.get")).prefs.connection.wg_default_exclude ?? [];
    const id = (await web01()).id;
    await card("web-01").getByTitle("Editar").click();
    const box = modal().getByRole("checkbox", { name: "Usar a VPN padrão (geral) neste host" });
    await box.waitFor();
    assert.equal(await box.isChecked(), true);
    await box.uncheck();
    for (let i = 0; i < 50 && !(await exclude()).includes(id); i++) await page.waitForTimeout(100);
    assert.deepEqual(await exclude(), [id]);
    await box.check();
    for (let i = 0; i < 50 && (await exclude()).includes(id); i++) await page.waitForTimeout(100);
    assert.deepEqual(await exclude(), []);
    await modal().getByRole("button", { name: "Cancelar" }).click();
    assert.deepEqual(page.problems, []);
  });
});
