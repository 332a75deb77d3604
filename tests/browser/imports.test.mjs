// The import panel in the Settings view against the built page, the real backend and the cloud API
// double: an OpenSSH configuration pasted and previewed, one row left out, the rest imported into a
// group, and the imported hosts found in the hosts view.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { cleanupAll, launchBrowser, openPage, shot, startCloudDouble, startSidecar, startStaticServer } from "./lib.mjs";
import { signIn } from "./term_lib.mjs";

const EMAIL = "iris@quorvane.test";
const PASSWORD = "iris-senha-456";
const CONFIG = [
  "Host *",
  "  ServerAliveInterval 30",
  "Host alpha",
  "  HostName 127.0.0.21",
  "  User deploy",
  "  Port 2201",
  "Host beta",
  "  HostName 127.0.0.22",
  "Host gamma",
  "  HostName 127.0.0.23",
  "",
].join("\n");

let page;

before(async () => {
  const site = await startStaticServer();
  const ctx = await launchBrowser();
  const cloud = await startCloudDouble();
  await cloud.account({ email: EMAIL, password: PASSWORD });
  const sc = await startSidecar({ apiBaseUrl: cloud.baseUrl });
  page = await openPage(ctx, site.url, { port: sc.port, token: sc.token });
  page.setDefaultTimeout(15000);
  await signIn(page, EMAIL, PASSWORD);
});
after(cleanupAll);

const view = () => page.locator(".view");
const panel = () => page.locator(".import-panel");
const row = (alias) => panel().locator(".import-row").filter({ has: page.locator(".import-alias", { hasText: new RegExp(`^${alias}$`) }) });
const card = (label) => page.locator(".host-card").filter({ has: page.locator(".host-label", { hasText: new RegExp(`^${label}$`) }) });

async function goTo(name) {
  const exact = new RegExp(`^${name}$`);
  await page.locator(".sidebar > .item").filter({ has: page.locator("span", { hasText: exact }) }).click();
  await view().locator("h2").filter({ hasText: exact }).waitFor();
}

describe("import panel", () => {
  it("previews a pasted configuration, imports the chosen rows and shows them in the hosts view", async () => {
    await goTo("Settings");
    await page.getByRole("tab", { name: "Importar", exact: true }).click();
    await panel().getByText("Importar sessões").waitFor();
    assert.equal(await panel().locator("select").inputValue(), "openssh");

    const preview = panel().getByRole("button", { name: "Pré-visualizar o texto colado" });
    assert.equal(await preview.isDisabled(), true);
    await panel().locator("textarea").fill(CONFIG);
    await preview.click();
    await panel().getByText("3 encontrados · 3 novos · 0 já existem").waitFor();
    assert.equal(await row("alpha").locator(".import-detail").textContent(), "deploy@127.0.0.21:2201");
    assert.equal(await panel().locator(".banner.warning div").count() > 0, true);
    for (const alias of ["alpha", "beta", "gamma"]) assert.equal(await row(alias).locator("input[type=checkbox]").isChecked(), true);

    await row("beta").locator("input[type=checkbox]").uncheck();
    await panel().getByPlaceholder("ex.: Importados").fill("Importados");
    await shot(page, "imports-preview");
    await panel().getByRole("button", { name: "Importar 2 selecionados" }).click();
    const result = panel().locator(".import-result");
    await result.waitFor();
    assert.equal(await result.textContent(), "Importados 2 · ignorados 0 · sincronizado");
    assert.equal(await panel().locator(".import-row").count(), 0);
    await shot(page, "imports-result");

    await goTo("Hosts");
    await card("alpha").waitFor();
    await card("gamma").waitFor();
    assert.equal(await card("beta").count(), 0);
    const hosts = await page.evaluate(() => window.__qvCall("vault.list", { set_name: "host_set" }));
    const alpha = hosts.find((h) => h.label === "alpha");
    assert.deepEqual([alpha.address, alpha.port, alpha.username, alpha.group], ["127.0.0.21", 2201, "deploy", "Importados"]);
    await shot(page, "imports-hosts");

    // The same text again: the imported rows are duplicates now and start unselected.
    await goTo("Settings");
    await page.getByRole("tab", { name: "Importar", exact: true }).click();
    await panel().locator("textarea").fill(CONFIG);
    await panel().getByRole("button", { name: "Pré-visualizar o texto colado" }).click();
    await panel().getByText("3 encontrados · 1 novos · 2 já existem").waitFor();
    assert.equal(await row("alpha").locator("input[type=checkbox]").isChecked(), false);
    assert.equal(await row("beta").locator("input[type=checkbox]").isChecked(), true);
    assert.deepEqual(page.problems, []);
  });
});
