// Sign-in screens against the real backend and the cloud API double.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import {
  cleanupAll,
  openPage,
  shot,
  signedInAs,
  startCloudDouble,
  startPageWorld,
  startSidecar,
  submitSignIn as submit,
} from "./lib.mjs";

const LOGIN_HEADING = "Entre com sua conta quorvane";

let ctx;
let site;
let cloud;
before(async () => {
  ({ site, ctx, cloud } = await startPageWorld());
});
after(cleanupAll);

const seen = (page, text, timeout = 20000) => page.getByText(text, { exact: true }).first().waitFor({ timeout });

/** A backend talking to the double, and a page connected to it showing the sign-in card. */
async function freshPage(cloudApi = cloud) {
  const sc = await startSidecar({ apiBaseUrl: cloudApi.baseUrl });
  const page = await openPage(ctx, site.url, { port: sc.port, token: sc.token });
  await seen(page, LOGIN_HEADING);
  return { sc, page };
}

describe("sign-in", () => {
  it("a user signs in and reaches the main frame", async () => {
    await cloud.account({ email: "ana@quorvane.test", password: "senha-da-ana-1" });
    const { sc, page } = await freshPage();
    await shot(page, "sign-in-empty");
    await submit(page, "ana@quorvane.test", "senha-da-ana-1");
    await signedInAs(page, "ana@quorvane.test");
    await shot(page, "signed-in");
    await page.getByRole("button", { name: "Sair" }).click();
    await seen(page, LOGIN_HEADING);
    assert.deepEqual(page.problems, []);
    await page.close();
    await sc.stop();
  });

  it("a wrong password shows the refusal text and stays on the card", async () => {
    await cloud.account({ email: "bia@quorvane.test", password: "certa-123456" });
    const { sc, page } = await freshPage();
    await submit(page, "bia@quorvane.test", "errada-123456");
    await seen(page, "E-mail ou senha incorretos");
    assert.equal(await page.getByRole("button", { name: "Entrar", exact: true }).isEnabled(), true);
    assert.equal(await page.locator(".topbar").count(), 0);
    await shot(page, "sign-in-wrong-password");
    await page.close();
    await sc.stop();
  });

  it("the two-factor prompt appears on -32010 and the right code signs in", async () => {
    await cloud.account({ email: "caio@quorvane.test", password: "caio-senha-123", authy_code: "654321" });
    const { sc, page } = await freshPage();
    await submit(page, "caio@quorvane.test", "caio-senha-123");
    await seen(page, "Código 2FA (Authy)");
    assert.equal(await page.locator(".error-line").count(), 0);
    assert.equal(await page.getByRole("button", { name: "Verificar 2FA" }).isVisible(), true);
    await shot(page, "sign-in-2fa");
    await page.getByLabel("Código 2FA (Authy)").fill("654321");
    await page.getByRole("button", { name: "Verificar 2FA" }).click();
    await signedInAs(page, "caio@quorvane.test");
    await page.close();
    await sc.stop();
  });

  it("a provisional password that expired offers the resend", async () => {
    await cloud.account({ email: "duda@quorvane.test", password: "provisoria-1", provisional_expired: true });
    const { sc, page } = await freshPage();
    await submit(page, "duda@quorvane.test", "provisoria-1");
    await seen(page, "Sua senha provisória expirou.");
    assert.equal(await page.getByRole("button", { name: "Reenviar" }).isVisible(), true);
    await shot(page, "sign-in-provisional-expired");
    await page.close();
    await sc.stop();
  });

  it("a forced password change leads into the signed-in state", async () => {
    await cloud.account({ email: "eva@quorvane.test", password: "provisoria-2", must_change_password: true });
    const { sc, page } = await freshPage();
    await submit(page, "eva@quorvane.test", "provisoria-2");
    await seen(page, "Defina sua senha");
    await page.getByLabel("Nova senha", { exact: true }).fill("curta");
    await seen(page, "Use ao menos 10 caracteres.");
    await page.getByLabel("Nova senha", { exact: true }).fill("definitiva-123");
    await page.getByLabel("Repita a nova senha").fill("definitiva-124");
    await seen(page, "As senhas não coincidem.");
    await shot(page, "change-password-mismatch");
    await page.getByLabel("Repita a nova senha").fill("definitiva-123");
    await page.getByRole("button", { name: "Definir senha e entrar" }).click();
    await signedInAs(page, "eva@quorvane.test");
    // The new password is the account's password from now on.
    await page.getByRole("button", { name: "Sair" }).click();
    await seen(page, LOGIN_HEADING);
    await submit(page, "eva@quorvane.test", "definitiva-123");
    await signedInAs(page, "eva@quorvane.test");
    await page.close();
    await sc.stop();
  });

  it("offline sign-in works after an online one once the cloud is gone", async () => {
    const own = await startCloudDouble();
    await own.account({ email: "fabi@quorvane.test", password: "fabi-senha-123" });
    const { sc, page } = await freshPage(own);
    await submit(page, "fabi@quorvane.test", "fabi-senha-123");
    await signedInAs(page, "fabi@quorvane.test");
    await page.getByRole("button", { name: "Sair" }).click();
    await seen(page, LOGIN_HEADING);
    await own.stop("SIGKILL");
    await submit(page, "fabi@quorvane.test", "fabi-senha-123");
    await seen(page, "Sem conexão com o servidor");
    const offline = page.getByRole("button", { name: "Entrar offline" });
    await offline.waitFor();
    await shot(page, "sign-in-no-connection");
    await offline.click();
    await signedInAs(page, "fabi@quorvane.test");
    await seen(page, "⚠ OFFLINE");
    await shot(page, "signed-in-offline");
    await page.close();
    await sc.stop();
  });
});
