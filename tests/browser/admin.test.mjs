// The user administration view against the built page, the real backend and the cloud API double:
// every action on an account with its texts and what reached the server, a list answer that comes
// back after the user switched lists, a server refusal, and an ordinary account's view of it.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, describe, it } from "node:test";
import { answerQuestion, cleanupAll, launchBrowser, openPage, shot, startCloudDouble, startSidecar, startStaticServer, DIST } from "./lib.mjs";
import { signIn } from "./term_lib.mjs";
import { until } from "./desktop_lib.mjs";

const ADMIN = "chefe@quorvane.test";
const BIA = "bia@quorvane.test";
const DORA = "dora@quorvane.test";
const NEW = "novo@quorvane.test";
const PASSWORD = "admin-senha-123";
const REFUSED = "Acesso negado ou operação inválida";

let ctx, site, cloud, control, sc, page;

/** A test-control call of the cloud double. */
async function double(p, body) {
  const r = await fetch(control + p, body === undefined ? {} : { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  assert.ok(r.ok, `cloud double ${p}: ${r.status}`);
  return r.json();
}
const accountOf = async (email) => (await double("/_double/accounts")).find((a) => a.email === email);
const apiRequests = async (method, re) => (await cloud.requests()).filter((r) => r.method === method && re.test(r.path));

before(async () => {
  if (!fs.existsSync(DIST)) return;
  site = await startStaticServer();
  ctx = await launchBrowser();
  cloud = await startCloudDouble();
  control = new URL(cloud.baseUrl).origin;
  await cloud.account({ email: ADMIN, password: PASSWORD, is_admin: true });
  await cloud.account({ email: BIA, password: "bia-senha-123" });
  await cloud.account({ email: DORA, password: "dora-senha-123" });
  sc = await startSidecar({ apiBaseUrl: cloud.baseUrl });
  page = await openPage(ctx, site.url, { port: sc.port, token: sc.token });
  page.setDefaultTimeout(15000);
  await signIn(page, ADMIN, PASSWORD);
});
after(cleanupAll);

const view = () => page.locator(".admin-view");
const row = (email) => view().locator(`[data-user="${email}"]`);
const badgesOf = async (email) => row(email).locator(".admin-badge").allInnerTexts();
const errorLine = () => view().locator(".error-line");
const sidebarItem = (name) => page.locator(".sidebar > .item").filter({ has: page.locator("span", { hasText: new RegExp(`^${name}$`) }) });
/** The date-and-time text of a server time in the page's language (whatever the browser's locale), in local time. */
const local = (iso) => page.evaluate((v) => new Date(v).toLocaleString("pt-BR"), iso);

async function openAdmin() {
  await sidebarItem("Hosts").click();
  await sidebarItem("Administração").click();
  await view().locator("h2", { hasText: "Administração de usuários" }).waitFor();
  await view().getByText("Carregando…").waitFor({ state: "detached" });
}

/** The rows shown, in order. */
const rowEmails = () => view().locator("[data-user]").evaluateAll((els) => els.map((e) => e.dataset.user));

describe("user administration", { skip: !fs.existsSync(DIST) && `${DIST} not built` }, () => {
  it("lists the accounts with their badges, detail lines and the own row's limits", async () => {
    await openAdmin();
    assert.deepEqual(await rowEmails(), [ADMIN, BIA, DORA]);
    assert.equal(await view().getByRole("button", { name: "Ativos" }).getAttribute("aria-pressed"), "true");
    assert.deepEqual(await badgesOf(ADMIN), ["você", "admin"]);
    assert.deepEqual(await badgesOf(BIA), []);
    // Badge colours as the view gives them.
    const colours = await row(ADMIN).locator(".admin-badge").evaluateAll((els) => els.map((e) => [getComputedStyle(e).backgroundColor, getComputedStyle(e).color]));
    assert.deepEqual(colours, [["rgb(29, 58, 95)", "rgb(159, 208, 255)"], ["rgb(58, 47, 95)", "rgb(205, 180, 255)"]]);

    const admin = await accountOf(ADMIN);
    const bia = await accountOf(BIA);
    assert.ok(admin.last_login, "the double recorded the sign-in");
    // The last sync may move on in the background; the rest is fixed.
    const detail = await row(ADMIN).locator(".admin-detail").innerText();
    const head = `entrou ${await local(admin.date_joined)} · último login ${await local(admin.last_login)} · último sync `;
    assert.ok(detail.startsWith(head) && detail.length > head.length, detail);
    // Day, month, year and a 24-hour clock, as Brazilian Portuguese writes them.
    assert.match(detail, /^entrou \d{2}\/\d{2}\/\d{4}, \d{2}:\d{2}:\d{2} · /);
    assert.equal(await row(BIA).locator(".admin-detail").innerText(), `entrou ${await local(bia.date_joined)} · último login — · último sync —`);

    // The own row: reset only.
    const own = row(ADMIN);
    assert.equal(await own.getByRole("button", { name: "Resetar senha" }).isEnabled(), true);
    assert.equal(await own.getByRole("button", { name: "Desativar" }).isDisabled(), true);
    assert.equal(await own.getByRole("button", { name: "Desativar" }).getAttribute("title"), "Você não pode desativar a si mesmo");
    assert.equal(await own.getByRole("button", { name: "Excluir" }).isDisabled(), true);
    assert.equal(await own.getByRole("button", { name: "Excluir" }).getAttribute("title"), "Você não pode excluir a si mesmo");
    assert.equal(await row(BIA).getByRole("button", { name: "Desativar" }).isEnabled(), true);
    await shot(page, "admin-list");
  });

  it("creates an account, and shows the backend's refusals unchanged", async () => {
    const field = view().getByLabel("E-mail da nova conta");
    const create = view().getByRole("button", { name: "Criar conta" });
    assert.equal(await create.isDisabled(), true, "blank e-mail");
    await field.fill(`  ${NEW} `);
    await create.click();
    await row(NEW).waitFor();
    assert.equal(await field.inputValue(), "");
    assert.deepEqual(await badgesOf(NEW), ["pendente"]);
    const posted = await apiRequests("POST", /\/v3\/admin\/users\/$/);
    assert.deepEqual(JSON.parse(posted.at(-1).body), { email: NEW });
    assert.equal((await accountOf(NEW)).must_change_password, true);

    // Taken: the server's 400 text never reaches the page.
    await field.fill(NEW);
    await create.click();
    await errorLine().getByText(REFUSED, { exact: true }).waitFor();
    assert.equal(await view().locator(`[data-user="${NEW}"]`).count(), 1);
    // The backend's own check, before any server call.
    const creates = async () => (await apiRequests("POST", /\/v3\/admin\/users\/$/)).length;
    const before = await creates();
    await field.fill("sem-arroba.test");
    await create.click();
    await errorLine().getByText("E-mail inválido", { exact: true }).waitFor();
    assert.equal(await creates(), before, "nothing reached the server");
    await shot(page, "admin-create-refused");
    await field.fill("");
  });

  it("resets a password only after its confirmation", async () => {
    const resetPaths = () => apiRequests("POST", /reset_password\/$/);
    await row(BIA).getByRole("button", { name: "Resetar senha" }).click();
    assert.equal(
      (await answerQuestion(page, { accept: false })).text,
      `Resetar a senha de ${BIA}? Uma nova senha provisória será enviada por e-mail e as sessões atuais serão encerradas. ` +
        "Se o usuário não tiver os dados localmente em algum dispositivo, eles ficam irrecuperáveis (zero-knowledge).",
    );
    assert.equal((await resetPaths()).length, 0, "a no changes nothing");
    assert.deepEqual(await badgesOf(BIA), []);

    await row(BIA).getByRole("button", { name: "Resetar senha" }).click();
    await answerQuestion(page);
    await row(BIA).locator(".admin-badge", { hasText: "pendente" }).waitFor();
    const bia = await accountOf(BIA);
    assert.equal((await resetPaths()).at(-1).path, `/api/v3/admin/users/${bia.id}/reset_password/`);
    assert.equal(bia.must_change_password, true);
  });

  it("deactivates and activates an account", async () => {
    await row(DORA).getByRole("button", { name: "Desativar" }).click();
    await row(DORA).locator(".admin-badge", { hasText: "inativo" }).waitFor();
    assert.equal((await accountOf(DORA)).active, false);
    assert.deepEqual(
      await row(DORA).locator("button").allInnerTexts(),
      ["Resetar senha", "Ativar", "Excluir"],
    );
    await shot(page, "admin-inactive");
    await row(DORA).getByRole("button", { name: "Ativar" }).click();
    await row(DORA).getByRole("button", { name: "Desativar" }).waitFor();
    assert.deepEqual(await badgesOf(DORA), []);
    assert.equal((await accountOf(DORA)).active, true);
  });

  it("moves an account to the trash after the typed confirmation, and restores it", async () => {
    const dialog = page.getByRole("dialog", { name: "Excluir conta" });
    const deletes = () => apiRequests("DELETE", /\/v3\/admin\/users\/\d+\/$/);

    // A click outside the dialog cancels it.
    await row(BIA).getByRole("button", { name: "Excluir" }).click();
    await dialog.waitFor();
    await page.mouse.click(5, 5);
    await dialog.waitFor({ state: "detached" });
    // "Cancelar" too.
    await row(BIA).getByRole("button", { name: "Excluir" }).click();
    await dialog.getByRole("button", { name: "Cancelar" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.equal((await deletes()).length, 0);

    await row(BIA).getByRole("button", { name: "Excluir" }).click();
    assert.equal(
      await dialog.locator("p").innerText(),
      `Isso move a conta ${BIA} para a lixeira: o login e o sync são bloqueados imediatamente, mas a conta pode ser ` +
        "restaurada depois — os dados não são apagados. Digite o e-mail para confirmar.",
    );
    assert.deepEqual(await dialog.locator("p b").allInnerTexts(), [BIA, "restaurada"]);
    const typed = dialog.locator("input");
    assert.equal(await typed.getAttribute("placeholder"), BIA);
    assert.equal(await typed.evaluate((el) => el === document.activeElement), true, "the field has the focus");
    const confirm = dialog.getByRole("button", { name: "Excluir" });
    await typed.fill("bia@quorvane.tes");
    assert.equal(await confirm.isDisabled(), true);
    await typed.fill(`  ${BIA.toUpperCase()} `);
    assert.equal(await confirm.isEnabled(), true);
    await shot(page, "admin-delete-dialog");
    await confirm.click();
    await dialog.waitFor({ state: "detached" });
    await row(BIA).waitFor({ state: "detached" });
    const sent = (await deletes()).at(-1);
    assert.deepEqual(JSON.parse(sent.body), { confirm: BIA }, "the stored e-mail, not the typed text");
    assert.equal((await accountOf(BIA)).trashed, true);

    // The trash.
    await view().getByRole("button", { name: "Lixeira" }).click();
    await row(BIA).waitFor();
    assert.equal(await view().getByRole("button", { name: "Lixeira" }).getAttribute("aria-pressed"), "true");
    assert.equal(await view().getByLabel("E-mail da nova conta").count(), 0, "no creating in the trash");
    assert.deepEqual(await rowEmails(), [BIA]);
    assert.deepEqual(await badgesOf(BIA), ["excluído", "pendente"]);
    assert.equal(await row(BIA).locator(".admin-detail").innerText(), `excluído em ${await local((await accountOf(BIA)).deleted_at)}`);
    assert.deepEqual(await row(BIA).locator("button").allInnerTexts(), ["Restaurar"]);
    await shot(page, "admin-trash");
  });

  it("drops a list answer that comes back after the user switched lists", async () => {
    // The next list request (the active list, asked for below) answers 2 s late.
    await double("/_double/script", { method: "GET", path: "/api/v3/admin/users/", delay: 2 });
    await view().getByRole("button", { name: "Ativos" }).click();
    await view().getByRole("button", { name: "Lixeira" }).click();
    await row(BIA).waitFor();
    // The late answer leaves the double, and the backend hands it on to the page at once.
    const late = async () => (await apiRequests("GET", /\/v3\/admin\/users\/$/)).at(-1);
    await until(async () => (await late())?.replied, 10000, "the late list answer");
    await page.waitForTimeout(300);
    const lists = (await apiRequests("GET", /\/v3\/admin\/users\//)).slice(-2).map((r) => r.path);
    assert.deepEqual(lists, ["/api/v3/admin/users/", "/api/v3/admin/users/?trashed=1"]);
    assert.deepEqual(await rowEmails(), [BIA], "still the trash");
  });

  it("restores an account from the trash", async () => {
    await row(BIA).getByRole("button", { name: "Restaurar" }).click();
    await view().locator(".empty-state", { hasText: "Lixeira vazia" }).waitFor();
    assert.equal((await accountOf(BIA)).trashed, false);
    await view().getByRole("button", { name: "Ativos" }).click();
    await row(BIA).waitFor();
    assert.deepEqual(await rowEmails(), [ADMIN, BIA, DORA, NEW]);
  });

  it("shows the server's refusal once the account is no longer an administrator", async () => {
    await cloud.account({ email: ADMIN, is_admin: false });
    await openAdmin();
    await errorLine().getByText(REFUSED, { exact: true }).waitFor();
    await view().locator(".empty-state", { hasText: "Nenhum usuário" }).waitFor();
    await shot(page, "admin-refused");
    await cloud.account({ email: ADMIN, is_admin: true });
  });

  it("offers no administration to an ordinary account", async () => {
    await page.locator(".topbar").getByRole("button", { name: "Sair" }).click();
    await signIn(page, DORA, "dora-senha-123");
    await sidebarItem("Settings").waitFor();
    assert.equal(await sidebarItem("Administração").count(), 0);
    // The backend relays, the server refuses.
    const r = await page.evaluate(() => window.__qvCall("admin.users_list", {}).then((x) => ({ ok: x }), (e) => ({ code: e.code, message: e.message })));
    assert.deepEqual(r, { code: -32090, message: REFUSED });
    await shot(page, "admin-ordinary-account");
  });
});
