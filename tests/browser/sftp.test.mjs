// The SFTP browser over an SSH terminal: the real backend, the cloud API double and a real sshd
// (qv-sshd-launcher). Browse, go up, make a folder, rename it, change its permissions and delete it
// through the page's own questions, upload and download a file, follow the transfer list, cancel a
// download.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { answerQuestion, cleanupAll, openPage, shot, startSidecar, tempDir } from "./lib.mjs";
import { LAUNCHER, startSshWorld } from "./sshd_lib.mjs";
import { inState, pane, paneIds, signIn as signInAs, typeIn, waitBuffer } from "./term_lib.mjs";

const EMAIL = "sftp@quorvane.test";
const PASSWORD = "sftp-senha-123";

let ctx;
let site;
let cloud;
let sshd;
before(async () => {
  if (!fs.existsSync(LAUNCHER)) return;
  ({ site, ctx, cloud, sshd } = await startSshWorld(EMAIL, PASSWORD));
});
after(async () => {
  await sshd?.stop();
  await cleanupAll();
});

const row = (page, name) => page.locator(".sftp-row").filter({ has: page.getByText(new RegExp(` ${name}$`)) });
const transfer = (page, name) => page.locator(".sftp-transfer").filter({ has: page.getByTitle(name, { exact: true }) });

describe("SFTP browser", { skip: !fs.existsSync(LAUNCHER) && `${LAUNCHER} not built` }, () => {
  it("browses, makes, renames, changes and deletes a folder through the page's questions, uploads, downloads and cancels", async () => {
    const sc = await startSidecar({ apiBaseUrl: cloud.baseUrl });
    const page = await openPage(ctx, site.url, { port: sc.port, token: sc.token });
    // The page asks in the page: the browser's own dialogs never open.
    const browserDialogs = [];
    page.on("dialog", (d) => {
      browserDialogs.push(d.message());
      void d.dismiss();
    });
    await signInAs(page, EMAIL, PASSWORD);

    // Without a terminal there is nothing to browse.
    await page.locator(".sidebar").getByText("SFTP", { exact: true }).click();
    await page.getByText("Conecte um host primeiro para navegar os arquivos.", { exact: true }).waitFor();

    const host = await page.evaluate(
      ({ port, user, password }) =>
        window.__qvCall("vault.create_host", { label: "files", address: "127.0.0.1", port, identity: { username: user, password } }),
      { port: sshd.port, user: sshd.user, password: sshd.password },
    );
    await page.evaluate((h) => {
      localStorage.setItem("quorvane.quickAccess.v1", JSON.stringify({ favorites: [h.id], usage: {}, hosts: { [h.id]: h } }));
    }, host);
    await page.reload();
    await signInAs(page, EMAIL, PASSWORD);
    await page.locator(".sidebar .qa-entry").getByText("files", { exact: true }).click();
    const [p1] = await paneIds(page);
    await inState(page, p1, "need-hostkey");
    await pane(page, p1).getByRole("button", { name: /Confiar e conectar/ }).click();
    await inState(page, p1, "connected");
    // The remote files, made by the test user in its own home.
    await typeIn(page, p1, "rm -rf ~/sftpdemo; mkdir -p ~/sftpdemo/sub && printf 'hello sftp' > ~/sftpdemo/hello.txt && truncate -s 20G ~/sftpdemo/huge.bin && echo made-$((6*7))\n");
    await waitBuffer(page, p1, /^made-42$/m);

    // The SFTP view lists the terminal's session by its host label.
    await page.locator(".sidebar").getByText("SFTP", { exact: true }).click();
    // A session exists but none is chosen: the view says what to do.
    await page.getByText("Escolha uma sessão acima para navegar os arquivos.", { exact: true }).waitFor();
    await shot(page, "sftp-00-choose");
    const select = page.locator(".sftp-head select");
    await select.selectOption({ label: "files" });
    const pathLine = page.locator(".sftp-path");
    await row(page, "sftpdemo").waitFor();
    const home = await pathLine.innerText();
    assert.match(home, /^\/.+/);

    // Into the folder by a double click, up again, and back in through "Abrir".
    await row(page, "sftpdemo").dblclick();
    await row(page, "hello.txt").waitFor();
    assert.equal(await pathLine.innerText(), `${home}/sftpdemo`);
    assert.match(await row(page, "hello.txt").innerText(), /rw-.* · 10 B/);
    assert.match(await row(page, "sub").innerText(), /· pasta/);
    await shot(page, "sftp-01-listing");
    await page.getByTitle("Subir", { exact: true }).click();
    await row(page, "sftpdemo").waitFor();
    assert.equal(await pathLine.innerText(), home);
    await row(page, "sftpdemo").getByRole("button", { name: "Abrir", exact: true }).click();
    await row(page, "hello.txt").waitFor();

    // A new folder, then renamed (Escape first, which changes nothing), its permissions changed, and
    // deleted after a refusal: each asked in the page's own dialog.
    await page.getByRole("button", { name: "+ Pasta", exact: true }).click();
    await page.locator(".ask-dialog input").fill("nova pasta");
    await shot(page, "sftp-new-folder-question");
    assert.deepEqual(await answerQuestion(page, { key: "Enter" }), { text: "Nome da nova pasta:", value: "nova pasta" });
    await row(page, "nova pasta").waitFor();
    const renameButton = row(page, "nova pasta").getByRole("button", { name: "Renomear", exact: true });
    await renameButton.click();
    assert.deepEqual(await answerQuestion(page, { fill: "nunca", key: "Escape" }), { text: 'Renomear "nova pasta" para:', value: "nova pasta" });
    await renameButton.click();
    assert.deepEqual(await answerQuestion(page, { fill: "renomeada" }), { text: 'Renomear "nova pasta" para:', value: "nova pasta" });
    await row(page, "renomeada").waitFor();
    assert.equal(await row(page, "nova pasta").count(), 0);
    assert.equal(await row(page, "nunca").count(), 0);
    await row(page, "renomeada").getByRole("button", { name: "Permissões", exact: true }).click();
    assert.deepEqual(await answerQuestion(page, { fill: "700" }), { text: 'Permissões de "renomeada" (octal, ex.: 644):', value: "755" });
    await row(page, "renomeada").getByText(/^rwx------ · pasta$/).waitFor();
    await row(page, "renomeada").getByRole("button", { name: "Excluir", exact: true }).click();
    await page.locator(".ask-dialog").waitFor();
    await shot(page, "sftp-delete-question");
    assert.equal((await answerQuestion(page, { accept: false })).text, 'Excluir a pasta "renomeada"?');
    await page.waitForTimeout(300);
    assert.equal(await row(page, "renomeada").count(), 1, "a refusal keeps the folder");
    await row(page, "renomeada").getByRole("button", { name: "Excluir", exact: true }).click();
    await answerQuestion(page);
    await row(page, "renomeada").waitFor({ state: "detached" });
    assert.deepEqual(browserDialogs, []);

    // An upload: the transfer list shows it done and the listing gains the file.
    const local = tempDir("qv-sftp-local-");
    fs.writeFileSync(path.join(local, "enviado.txt"), "uploaded by the page");
    await page.getByPlaceholder("Caminho local p/ enviar (arquivo ou pasta)…").fill(path.join(local, "enviado.txt"));
    await page.getByRole("button", { name: "Enviar", exact: true }).click();
    await page.getByText("Transferências", { exact: true }).waitFor();
    await transfer(page, "enviado.txt").getByText("concluído", { exact: true }).waitFor({ timeout: 20000 });
    assert.match(await transfer(page, "enviado.txt").innerText(), /↑ enviado\.txt/);
    await row(page, "enviado.txt").waitFor();
    assert.equal(await page.getByPlaceholder("Caminho local p/ enviar (arquivo ou pasta)…").inputValue(), "");

    // A download into a folder of the test.
    const downloads = path.join(local, "baixados");
    await page.getByPlaceholder("Pasta de download (ex.: ~/Downloads)").fill(downloads);
    await row(page, "hello.txt").getByRole("button", { name: "Baixar", exact: true }).click();
    await transfer(page, "hello.txt").getByText("concluído", { exact: true }).waitFor({ timeout: 20000 });
    assert.equal(fs.readFileSync(path.join(downloads, "hello.txt"), "utf8"), "hello sftp");
    await shot(page, "sftp-02-transfers-done");

    // A long download, cancelled while it runs.
    await row(page, "huge.bin").getByRole("button", { name: "Baixar", exact: true }).click();
    const huge = transfer(page, "huge.bin");
    await huge.getByText(/^\d+% · .+\/s$/).waitFor({ timeout: 20000 });
    await shot(page, "sftp-03-running");
    await huge.getByRole("button", { name: "Cancelar", exact: true }).click();
    await huge.getByText("cancelado", { exact: true }).waitFor({ timeout: 20000 });
    assert.ok(!fs.existsSync(path.join(downloads, "huge.bin")), "the partial file went");
    await shot(page, "sftp-04-canceled");

    // "Limpar" removes a finished row at once.
    await transfer(page, "hello.txt").getByRole("button", { name: "Limpar", exact: true }).click();
    assert.equal(await transfer(page, "hello.txt").count(), 0);
    await page.waitForTimeout(600);
    assert.equal(await transfer(page, "hello.txt").count(), 0);

    // Closing the terminal empties the view.
    await page.locator(".tab-strip .tab-close").first().click();
    await page.locator(".sidebar").getByText("SFTP", { exact: true }).click();
    await page.getByText("Conecte um host primeiro para navegar os arquivos.", { exact: true }).waitFor();
    assert.equal(await select.inputValue(), "");
    await shot(page, "sftp-05-closed");
  });
});
