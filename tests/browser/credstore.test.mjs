// Remembered sign-in against a real credential store (gnome-keyring on a D-Bus session of the test's
// own): where the store cannot keep a secret (a bus with no keyring set up, as a private bus is) the
// sign-in card offers no "Lembrar login e senha"; where it can (an unlocked keyring), the remembered
// e-mail and password survive a restart of the backend and the page, and sign in again.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import {
  cleanupAll,
  openPage,
  shot,
  signedInAs,
  startPageWorld,
  startSecretsBus,
  startSidecar,
  tempDir,
} from "./lib.mjs";

const EMAIL = "lia@quorvane.test";
const PASSWORD = "lia-senha-123";
const LOGIN_HEADING = "Entre com sua conta quorvane";
const REMEMBER = "Lembrar login e senha";

let ctx, site, cloud;

/** A backend on the given bus and home, and a page showing its sign-in card. */
async function signInCard(bus, home) {
  const sc = await startSidecar({ home, apiBaseUrl: cloud.baseUrl, env: { DBUS_SESSION_BUS_ADDRESS: bus } });
  const page = await openPage(ctx, site.url, { port: sc.port, token: sc.token });
  await page.getByText(LOGIN_HEADING, { exact: true }).waitFor({ timeout: 20000 });
  return { sc, page };
}

/** The backend's answer to auth.credentials_get, asked by the page itself. */
const credentials = (page) => page.evaluate(() => window.__qvCall("auth.credentials_get", {}));

before(async () => {
  ({ site, ctx, cloud } = await startPageWorld(EMAIL, PASSWORD));
});
after(cleanupAll);

describe("remembered sign-in", () => {
  it("a bus whose keyring has no collection: no remember box, and the sign-in passes no remember choice", async () => {
    const bus = await startSecretsBus("bare");
    const { sc, page } = await signInCard(bus, tempDir("qv-home-"));
    await page.getByLabel(REMEMBER).waitFor({ state: "detached", timeout: 20000 });
    assert.deepEqual(await credentials(page), { supported: false, saved: false });
    await shot(page, "credstore-no-collection");
    await page.getByLabel("E-mail", { exact: true }).fill(EMAIL);
    await page.getByLabel("Senha", { exact: true }).fill(PASSWORD);
    await page.getByRole("button", { name: "Entrar", exact: true }).click();
    await signedInAs(page, EMAIL);
    assert.equal(await page.getByLabel(REMEMBER).count(), 0);
    assert.deepEqual(page.problems, []);
    await page.close();
    await sc.stop();
  });

  it("an unlocked keyring: the remembered sign-in survives a restart and signs in again", async () => {
    const bus = await startSecretsBus("unlocked");
    const home = tempDir("qv-home-");
    const first = await signInCard(bus, home);
    const box = first.page.getByLabel(REMEMBER);
    await box.waitFor({ timeout: 20000 });
    assert.deepEqual(await credentials(first.page), { supported: true, saved: false });
    await first.page.getByLabel("E-mail", { exact: true }).fill(EMAIL);
    await first.page.getByLabel("Senha", { exact: true }).fill(PASSWORD);
    await box.check();
    await first.page.getByRole("button", { name: "Entrar", exact: true }).click();
    await signedInAs(first.page, EMAIL);
    await first.page.close();
    await first.sc.stop();

    // The program starts again: the card opens filled from the keyring, the box ticked.
    const second = await signInCard(bus, home);
    const email = second.page.getByLabel("E-mail", { exact: true });
    const end = Date.now() + 20000;
    while ((await email.inputValue()) !== EMAIL && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
    assert.equal(await email.inputValue(), EMAIL);
    assert.equal(await second.page.getByLabel("Senha", { exact: true }).inputValue(), PASSWORD);
    assert.equal(await second.page.getByLabel(REMEMBER).isChecked(), true);
    await shot(second.page, "credstore-remembered-after-restart");
    await second.page.getByRole("button", { name: "Entrar", exact: true }).click();
    await signedInAs(second.page, EMAIL);
    // The password lives in the keyring only: no file of the app folder holds it.
    const appDir = path.join(home, ".quorvane");
    const files = fs.readdirSync(appDir, { recursive: true }).map((f) => path.join(appDir, String(f)));
    for (const f of files) {
      if (fs.statSync(f).isFile()) assert.equal(fs.readFileSync(f).includes(PASSWORD), false, f);
    }
    assert.deepEqual(second.page.problems, []);
    await second.page.close();
    await second.sc.stop();
  });
});
