// Terminal panes over SSH: the real backend, the cloud API double and a real sshd (started by
// qv-sshd-launcher): host-key trust, password prompts, output read from the terminal's buffer,
// split panes that close by `exit` and by their mark, and the automatic reconnection after sshd's
// session processes die.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, describe, it } from "node:test";
import { cleanupAll, openPage, shot, startSidecar } from "./lib.mjs";
import { LAUNCHER, startSshWorld } from "./sshd_lib.mjs";
import { inState, pane, paneIds, signIn as signInAs, typeIn, waitBuffer } from "./term_lib.mjs";

const EMAIL = "sara@quorvane.test";
const PASSWORD = "sara-senha-123";
const signIn = (page) => signInAs(page, EMAIL, PASSWORD);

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

async function answerPassword(page, id, pw) {
  await inState(page, id, "need-password");
  await pane(page, id).locator('input[type="password"]').fill(pw);
  await pane(page, id).getByRole("button", { name: "Conectar", exact: true }).click();
}

describe("SSH terminals", { skip: !fs.existsSync(LAUNCHER) && `${LAUNCHER} not built` }, () => {
  it("trust, a refused then accepted password, output, panes closed by exit and by their mark, the reconnection", async () => {
    const sc = await startSidecar({ apiBaseUrl: cloud.baseUrl });
    const page = await openPage(ctx, site.url, { port: sc.port, token: sc.token });
    await signIn(page);
    const host = await page.evaluate(
      ({ port, user }) =>
        window.__qvCall("vault.create_host", { label: "web", address: "127.0.0.1", port, identity: { username: user } }),
      { port: sshd.port, user: sshd.user },
    );
    // The host joins the favourites (as the hosts view's star does) and opens from the sidebar.
    await page.evaluate((h) => {
      localStorage.setItem("quorvane.quickAccess.v1", JSON.stringify({ favorites: [h.id], usage: {}, hosts: { [h.id]: h } }));
    }, host);
    await page.reload();
    await signIn(page);
    await page.locator(".sidebar .qa-entry").getByText("web", { exact: true }).click();
    const [p1] = await paneIds(page);

    // No saved password: the password first, then the unknown host key, then the refusal.
    await answerPassword(page, p1, "wrong-password");
    await inState(page, p1, "need-hostkey");
    const dialog = await pane(page, p1).locator(".term-overlay").innerText();
    assert.match(dialog, /Primeira conexão com o destino 127\.0\.0\.1/);
    assert.match(dialog, /SHA256:/);
    await pane(page, p1).getByRole("button", { name: /Confiar e conectar/ }).click();
    await inState(page, p1, "need-password");
    await pane(page, p1).getByText("Autenticação falhou. Verifique a senha.", { exact: true }).waitFor();
    await answerPassword(page, p1, sshd.password);
    await inState(page, p1, "connected");
    await typeIn(page, p1, "echo ssh-$((7*6))\n");
    await waitBuffer(page, p1, /^ssh-42$/m);

    // A second pane on the same host: the key is trusted now, only the password is asked.
    const split = async () => {
      const before = await paneIds(page);
      await pane(page, before[0]).getByTitle("Dividir lado a lado").click();
      await page.locator(".host-picker .card").getByText("web", { exact: true }).click();
      const ids = await paneIds(page);
      assert.equal(ids.length, 2);
      assert.equal(ids[0], p1);
      await answerPassword(page, ids[1], sshd.password);
      await inState(page, ids[1], "connected");
      return ids[1];
    };
    const p2 = await split();
    await shot(page, "ssh-split");

    // exit in the second pane: the shell ends, the channel closes with 4000 and the pane goes away;
    // the first keeps running.
    await typeIn(page, p2, "exit\n");
    await pane(page, p2).waitFor({ state: "detached", timeout: 15000 });
    assert.deepEqual(await paneIds(page), [p1]);

    // A third pane closes with its mark while its shell still runs.
    const p3 = await split();
    await typeIn(page, p3, "echo third-$((5*5))\n");
    await waitBuffer(page, p3, /^third-25$/m);
    await pane(page, p3).getByTitle("Fechar painel").click();
    await pane(page, p3).waitFor({ state: "detached" });
    assert.deepEqual(await paneIds(page), [p1]);
    await typeIn(page, p1, "echo still-$((8*8))\n");
    await waitBuffer(page, p1, /^still-64$/m);

    // sshd's session processes die: the pane reconnects by itself with the held password.
    assert.equal(await sshd.command("kill_sessions"), "ok");
    await waitBuffer(page, p1, /\[conexão perdida — reconectando… 1\/8\]/);
    await inState(page, p1, "connected");
    await typeIn(page, p1, "echo again-$((1+1))\n");
    await waitBuffer(page, p1, /^again-2$/m);
    assert.deepEqual(page.problems, []);
    await page.close();
    await sc.stop();
  });
});
