// Terminal panes over SSH: the real backend, the cloud API double and a real sshd (started by
// qv-sshd-launcher): host-key trust, password prompts, output read from the terminal's buffer,
// a split with a second pane, and the automatic reconnection after sshd's session processes die.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { after, before, describe, it } from "node:test";
import { BUILD, cleanupAll, launchBrowser, openPage, shot, startCloudDouble, startSidecar, startStaticServer } from "./lib.mjs";
import { inState, pane, paneIds, signIn as signInAs, typeIn, waitBuffer } from "./term_lib.mjs";

const LAUNCHER = path.join(BUILD, "qv-sshd-launcher");
const EMAIL = "sara@quorvane.test";
const PASSWORD = "sara-senha-123";
const signIn = (page) => signInAs(page, EMAIL, PASSWORD);

let ctx;
let site;
let cloud;
let sshd;
before(async () => {
  if (!fs.existsSync(LAUNCHER)) return;
  site = await startStaticServer();
  ctx = await launchBrowser();
  cloud = await startCloudDouble();
  await cloud.account({ email: EMAIL, password: PASSWORD });
  sshd = await startSshd();
});
after(async () => {
  sshd?.proc.stdin.end();
  await cleanupAll();
});

/** The launcher: its port, user and password, and a command line on its standard input. */
function startSshd() {
  const proc = spawn(LAUNCHER, [], { stdio: ["pipe", "pipe", "inherit"] });
  const rl = readline.createInterface({ input: proc.stdout });
  const lines = [];
  let wake = null;
  rl.on("line", (l) => {
    lines.push(l);
    wake?.();
  });
  const next = async () => {
    const end = Date.now() + 20000;
    while (!lines.length) {
      assert.ok(Date.now() < end, "sshd launcher: no answer");
      await new Promise((r) => {
        wake = r;
        setTimeout(r, 200);
      });
    }
    return lines.shift();
  };
  return next().then((first) => ({
    ...JSON.parse(first),
    proc,
    async command(c) {
      proc.stdin.write(c + "\n");
      return next();
    },
  }));
}

async function answerPassword(page, id, pw) {
  await inState(page, id, "need-password");
  await pane(page, id).locator('input[type="password"]').fill(pw);
  await pane(page, id).getByRole("button", { name: "Conectar", exact: true }).click();
}

describe("SSH terminals", { skip: !fs.existsSync(LAUNCHER) && `${LAUNCHER} not built` }, () => {
  it("trust, a refused then accepted password, output, a split pane and the reconnection", async () => {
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
    await pane(page, p1).getByTitle("Dividir lado a lado").click();
    await page.locator(".host-picker .card").getByText("web", { exact: true }).click();
    const ids = await paneIds(page);
    assert.equal(ids.length, 2);
    await answerPassword(page, ids[1], sshd.password);
    await inState(page, ids[1], "connected");
    await shot(page, "ssh-split");

    // The second pane closes with its mark; the first keeps running.
    await pane(page, ids[1]).getByTitle("Fechar painel").click();
    await pane(page, ids[1]).waitFor({ state: "detached" });
    assert.deepEqual(await paneIds(page), [ids[0]]);

    // sshd's session processes die: the pane reconnects by itself with the held password.
    assert.equal(await sshd.command("kill_sessions"), "ok");
    await waitBuffer(page, ids[0], /\[conexão perdida — reconectando… 1\/8\]/);
    await inState(page, ids[0], "connected");
    await typeIn(page, ids[0], "echo again-$((1+1))\n");
    await waitBuffer(page, ids[0], /^again-2$/m);
    assert.deepEqual(page.problems, []);
    await page.close();
    await sc.stop();
  });
});
