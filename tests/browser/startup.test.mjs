// Page start-up against the real backend: discovery, admission, retries, the connection-error
// screen and the fate of pending calls.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { cleanupAll, launchBrowser, openPage, setStubInfo, shot, startSidecar, startStaticServer } from "./lib.mjs";

const LOGIN_HEADING = "Entre com sua conta quorvane";
const ERROR_TITLE = "Não foi possível conectar ao serviço local.";

let ctx;
let site;
before(async () => {
  site = await startStaticServer();
  ctx = await launchBrowser();
});
after(cleanupAll);

/** Waits for text to be visible on the page. */
const seen = (page, text, timeout = 15000) => page.getByText(text, { exact: true }).first().waitFor({ timeout });

describe("page start-up", () => {
  it("connects through the command's answer and shows the sign-in card under the policy", async () => {
    const sc = await startSidecar();
    const page = await openPage(ctx, site.url, { port: sc.port, token: sc.token });
    await seen(page, LOGIN_HEADING);
    for (const t of ["Quorvane", "E-mail", "Senha", "Entrar", "Criar conta", "Testar conexão com o servidor", "v0.5.53"]) {
      assert.ok(await page.getByText(t, { exact: true }).first().isVisible(), t);
    }
    assert.equal(await page.getByRole("button", { name: "Entrar", exact: true }).isEnabled(), true);
    await shot(page, "sign-in");
    assert.deepEqual(page.problems, []);
    await page.close();
    await sc.stop();
  });

  it("connects through the event alone when the command answers nothing", async () => {
    const sc = await startSidecar();
    const page = await openPage(ctx, site.url, null);
    await seen(page, "Iniciando o serviço local…");
    await shot(page, "connecting");
    await page.evaluate((i) => window.__qvStubEmit("sidecar-ready", i), { port: sc.port, token: sc.token });
    await seen(page, LOGIN_HEADING, 3000);
    await page.close();
    await sc.stop();
  });

  it("a wrong token is retried three times, then the error screen shows", async () => {
    const sc = await startSidecar();
    const sockets = [];
    const page = await openPage(ctx, site.url, { port: sc.port, token: "0".repeat(64) }, {
      beforeLoad: (p) => p.on("websocket", (ws) => sockets.push(ws.url())),
    });
    await seen(page, ERROR_TITLE, 20000);
    assert.equal(sockets.length, 4, sockets.join(", "));
    for (const u of sockets) assert.equal(u, `ws://127.0.0.1:${sc.port}/`);
    for (const t of ["O componente interno do Quorvane não respondeu. Tente novamente ou recarregue o app.", "Tentar novamente", "Recarregar", "v0.5.53"]) {
      assert.ok(await page.getByText(t, { exact: true }).first().isVisible(), t);
    }
    await shot(page, "connection-error-bad-token");
    await page.close();
    await sc.stop();
  });

  it("a backend that stops fails every pending call and shows the error screen; the retry reconnects", async () => {
    const sc = await startSidecar();
    const page = await openPage(ctx, site.url, { port: sc.port, token: sc.token });
    await seen(page, LOGIN_HEADING);
    // Freeze the backend so the calls stay pending, then end it.
    sc.proc.kill("SIGSTOP");
    await page.evaluate(() => {
      window.__outcomes = [];
      for (const m of ["health.ping", "health.ping", "auth.status"]) {
        window.__qvCall(m, {}).then(
          (v) => window.__outcomes.push({ ok: v }),
          (e) => window.__outcomes.push({ err: e instanceof Error ? e.message : e }),
        );
      }
    });
    assert.deepEqual(await page.evaluate(() => window.__outcomes), []);
    await sc.stop("SIGKILL");
    await seen(page, ERROR_TITLE, 5000);
    const outcomes = await page.evaluate(() => window.__outcomes);
    assert.deepEqual(outcomes, [{ err: "sidecar desconectado" }, { err: "sidecar desconectado" }, { err: "sidecar desconectado" }]);
    // No silent reopening: calls made now fail at once.
    assert.equal(await page.evaluate(() => window.__qvCall("health.ping").catch((e) => e.message)), "sidecar not connected");
    await shot(page, "connection-error-backend-stopped");

    const sc2 = await startSidecar();
    await setStubInfo(page, { port: sc2.port, token: sc2.token });
    await page.getByRole("button", { name: "Tentar novamente" }).click();
    await seen(page, LOGIN_HEADING);
    const pong = await page.evaluate(() => window.__qvCall("health.ping"));
    assert.ok(pong !== undefined);
    await page.close();
    await sc2.stop();
  });
});
