// The VPN view against the built page, the real backend, the cloud API double, a real sshd and the
// wireproxy stand-in (first on the backend's search path): a pasted configuration assigned to a host
// lists it and its terminal opens through the tunnel; configurations the backend refuses keep the
// host step; a dropped or picked file moves to the host step; a file dropped elsewhere is held.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { ROOT, cleanupAll, openPage, shot, startSidecar, tempDir } from "./lib.mjs";
import { LAUNCHER, startSshWorld } from "./sshd_lib.mjs";
import { inState, pane, paneIds, signIn, typeIn, waitBuffer } from "./term_lib.mjs";

const EMAIL = "tunel@quorvane.test";
const PASSWORD = "tunel-senha-123";
// Reached only on the far side of the tunnel: nothing listens there on this side, and the stand-in
// carries it to the sshd. A loopback address, so that nothing the test does can leave the machine.
const NAME = "127.0.0.9";
const SECRET = "dnBuLXZpZXctdGVzdC1wcml2YXRlLWtleQ==";

/** A wg-quick text: the Interface, the Peer with `endpoint`, and `extra` at the end. */
const conf = (endpoint = "10.77.0.1:51820", extra = "") =>
  `[Interface]\nPrivateKey = ${SECRET}\nAddress = 10.77.0.2/32\n\n[Peer]\nPublicKey = cGVlci1wdWJsaWM=\nEndpoint = ${endpoint}\nAllowedIPs = 0.0.0.0/0\n${extra}`;

let ctx, site, cloud, sshd, sc, page, record;
const hosts = {};

/** A folder holding a "wireproxy" that runs the stand-in, recording to `record`. */
function fakeWireproxy() {
  const dir = tempDir("qv-wgbin-");
  record = path.join(dir, "record.jsonl");
  const bin = path.join(dir, "wireproxy");
  const standin = path.join(ROOT, "tests", "doubles", "wireproxy_standin");
  fs.writeFileSync(bin, `#!/bin/sh\nexec python3 '${standin}' --record '${record}' --resolve '${NAME}=127.0.0.1' "$@"\n`, { mode: 0o755 });
  return dir;
}
const events = (kind) =>
  fs.existsSync(record)
    ? fs.readFileSync(record, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l)).filter((e) => e.event === kind)
    : [];

before(async () => {
  if (!fs.existsSync(LAUNCHER)) return;
  ({ site, ctx, cloud, sshd } = await startSshWorld(EMAIL, PASSWORD));
  const bin = fakeWireproxy();
  sc = await startSidecar({ apiBaseUrl: cloud.baseUrl, env: { PATH: `${bin}:${process.env.PATH}`, TMPDIR: tempDir("qv-wgtmp-") } });
  page = await openPage(ctx, site.url, { port: sc.port, token: sc.token });
  page.setDefaultTimeout(15000);
  await signIn(page, EMAIL, PASSWORD);
  const create = (p) => page.evaluate((x) => window.__qvCall("vault.create_host", x), p);
  const identity = { username: sshd.user, password: sshd.password };
  hosts.tunnel = await create({ label: "tunel-01", address: NAME, port: sshd.port, identity });
  hosts.telnet = await create({ label: "telnet-01", address: "127.0.0.10", protocol: "telnet" });
  hosts.other = await create({ label: "outro-01", address: "127.0.0.11", port: 22 });
});
after(async () => {
  await sshd?.stop();
  await cleanupAll();
});

const view = () => page.locator(".vpn-view");
const card = () => view().locator(".vpn-import");
const stepTitle = () => card().locator("h3");
const hostSelect = () => card().getByLabel("Host", { exact: true });
const vault = (method, params = {}) => page.evaluate(([m, p]) => window.__qvCall(m, p), [method, params]);
const sidebarItem = (name) => page.locator(".sidebar > .item").filter({ has: page.locator("span", { hasText: new RegExp(`^${name}$`) }) });

async function openVpn() {
  await sidebarItem("Hosts").click();
  await sidebarItem("VPN").click();
  await view().locator("h2", { hasText: /^VPN$/ }).waitFor();
  await view().getByText("Carregando…").waitFor({ state: "detached" });
}

/** Opens the import card at step 1. */
async function startImport() {
  await view().getByRole("button", { name: "+ Importar .conf" }).click();
  assert.equal(await stepTitle().innerText(), "Passo 1 — Config WireGuard");
}

/** A file drag of `text` dispatched on the element of `selector`; answers whether it was cancelled. */
const dropFile = (selector, kind, text) =>
  page.evaluate(
    ([sel, k, t]) => {
      const dt = new DataTransfer();
      dt.items.add(new File([t], "tunel.conf", { type: "text/plain" }));
      const ev = new DragEvent(k, { dataTransfer: dt, bubbles: true, cancelable: true });
      return !document.querySelector(sel).dispatchEvent(ev);
    },
    [selector, kind, text],
  );

describe("VPN view", { skip: !fs.existsSync(LAUNCHER) && `${LAUNCHER} not built` }, () => {
  it("shows its empty state and note", async () => {
    await openVpn();
    const empty = view().locator(".empty-state");
    assert.equal(await empty.innerText(), "🛡\nNenhum host com VPN configurada.\nImporte um arquivo .conf WireGuard e associe a um host.");
    assert.equal(
      await view().locator(".vpn-note").innerText(),
      "O túnel WireGuard roda sem root (userspace via wireproxy). Apenas as conexões SSH do Quorvane passam pelo túnel — " +
        "o restante do sistema não é afetado. O arquivo .conf é cifrado em repouso no cofre do app.",
    );
    assert.equal(await view().locator(".vpn-note b").innerText(), "sem root");
    await shot(page, "vpn-empty");
  });

  it("keeps the host step when the backend refuses the configuration", async () => {
    await startImport();
    const next = card().getByRole("button", { name: "Próximo →" });
    assert.equal(await next.isDisabled(), true, "blank text");
    const text = card().getByLabel("Config WireGuard");
    assert.equal(await text.getAttribute("rows"), "7");
    assert.equal(await text.getAttribute("spellcheck"), "false");
    assert.equal(await text.getAttribute("placeholder"), "[Interface]\nPrivateKey = ...\nAddress = ...\n\n[Peer]\nPublicKey = ...\nEndpoint = ...");
    await text.fill(conf("10.77.0.1:51820", "\n[Socks5]\nBindAddress = 0.0.0.0:1080\n"));
    await next.click();
    assert.equal(await stepTitle().innerText(), "Passo 2 — Atribuir ao host");
    await card().getByText("Config pronta. Escolha o host SSH que usa este túnel:", { exact: true }).waitFor();
    // SSH hosts only, none with a tunnel yet.
    assert.deepEqual(await hostSelect().locator("option").allInnerTexts(), [
      "— selecione um host —",
      `tunel-01 (${NAME})`,
      "outro-01 (127.0.0.11)",
    ]);
    const save = card().getByRole("button", { name: "Salvar" });
    assert.equal(await save.isDisabled(), true, "no host chosen");
    await hostSelect().selectOption(String(hosts.tunnel.id));

    // Each refused text: the validation code, still on the host step, nothing stored.
    for (const [what, bad, shotName] of [
      ["a section other than [Interface] and [Peer]", null, "section"],
      ["a loopback endpoint", conf("127.0.0.1:51820"), "loopback"],
      ["a link-local endpoint", conf("169.254.169.254:51820"), "link-local"],
    ]) {
      if (bad) {
        await card().getByRole("button", { name: "← Voltar" }).click();
        assert.equal(await stepTitle().innerText(), "Passo 1 — Config WireGuard");
        await text.fill(bad);
        await next.click();
        assert.equal(await hostSelect().inputValue(), String(hosts.tunnel.id), "the chosen host is kept");
        assert.equal(await card().locator(".error-line").count(), 0, "the last refusal's error went with the text");
      }
      await save.click();
      await card().locator(".error-line").getByText("validation_error", { exact: true }).waitFor();
      assert.equal(await stepTitle().innerText(), "Passo 2 — Atribuir ao host", what);
      assert.equal(await save.isEnabled(), true, `${what}: another try`);
      const stored = (await vault("vault.list", { set_name: "host_set" })).find((h) => h.id === hosts.tunnel.id);
      assert.equal(stored.has_wg_config, false, what);
      await shot(page, `vpn-refused-${shotName}`);
    }
    await card().getByRole("button", { name: "✕ Cancelar" }).click();
    await view().getByRole("button", { name: "+ Importar .conf" }).waitFor();
    assert.equal(await card().count(), 0);
  });

  it("assigns a pasted configuration, lists the host and opens its terminal through the tunnel", async () => {
    await startImport();
    assert.equal(await card().getByLabel("Config WireGuard").inputValue(), "", "cancel cleared the text");
    await card().getByLabel("Config WireGuard").fill(`\n\n${conf()}\n\n`);
    await card().getByRole("button", { name: "Próximo →" }).click();
    assert.equal(await hostSelect().inputValue(), "", "cancel cleared the host");
    await hostSelect().selectOption(String(hosts.tunnel.id));
    await card().getByRole("button", { name: "Salvar" }).click();
    await card().getByText("✓ Config salva!", { exact: true }).waitFor();
    const listed = view().locator(".vpn-card");
    await listed.first().waitFor();
    assert.equal(await view().getByText("1 host com túnel WireGuard", { exact: true }).count(), 1);
    assert.deepEqual(await listed.evaluateAll((els) => els.map((e) => e.dataset.host)), ["tunel-01"]);
    assert.match(await listed.first().innerText(), new RegExp(`tunel-01\\s*🛡✓\\s*${NAME.replace(/\./g, "\\.")}`));
    await shot(page, "vpn-saved");
    // The card closes by itself.
    await card().waitFor({ state: "detached", timeout: 5000 });
    await view().getByRole("button", { name: "+ Importar .conf" }).waitFor();
    const revealed = await vault("vault.reveal_wg_config", { id: hosts.tunnel.id });
    assert.equal(revealed.wg_config, conf().trim(), "stored trimmed");

    // A click opens a terminal, which reaches sshd through the stand-in.
    const before = new Set(await page.locator(".term-pane").evaluateAll((els) => els.map((e) => e.dataset.pane)));
    await listed.first().click();
    const id = (await paneIds(page)).find((p) => !before.has(p));
    assert.ok(id, "no new pane");
    await inState(page, id, "need-hostkey");
    await pane(page, id).getByRole("button", { name: /Confiar e conectar/ }).click();
    await inState(page, id, "connected");
    await typeIn(page, id, "echo tunel-$((6*7))\n");
    await waitBuffer(page, id, /^tunel-42$/m);
    const connects = events("connect");
    assert.ok(connects.length >= 1, "the stand-in carried the connection");
    assert.equal(connects.at(-1).host, NAME);
    assert.equal(connects.at(-1).port, sshd.port);
    await shot(page, "vpn-terminal");
    while (await page.locator(".tab-strip .tab-close").count()) await page.locator(".tab-strip .tab-close").first().click();
  });

  it("moves a dropped or picked file straight to the host step", async () => {
    await openVpn();
    await startImport();
    assert.equal(await dropFile(".vpn-drop", "dragover", conf()), true, "the zone takes the drag");
    assert.equal(await dropFile(".vpn-drop", "drop", conf("vpn2.wg.invalid:51820")), true);
    await card().locator("h3", { hasText: "Passo 2 — Atribuir ao host" }).waitFor();
    // The host that has a tunnel is offered with its mark; telnet still is not. The list is the
    // store's order: the host that took its configuration was saved last, and a sync keeps it there.
    assert.deepEqual(await hostSelect().locator("option").allInnerTexts(), [
      "— selecione um host —",
      "outro-01 (127.0.0.11)",
      `tunel-01 (${NAME}) ✓ VPN`,
    ]);
    await card().getByRole("button", { name: "← Voltar" }).click();
    assert.equal(await card().getByLabel("Config WireGuard").inputValue(), conf("vpn2.wg.invalid:51820"), "the file's text");
    await shot(page, "vpn-dropped");
    await card().getByRole("button", { name: "✕ Cancelar" }).click();

    // The file picker.
    await startImport();
    await card().locator('input[type="file"]').setInputFiles({ name: "outro.conf", mimeType: "text/plain", buffer: Buffer.from(conf("vpn3.wg.invalid:51820")) });
    await card().locator("h3", { hasText: "Passo 2 — Atribuir ao host" }).waitFor();
    await card().getByRole("button", { name: "✕ Cancelar" }).click();
  });

  it("holds a file dropped anywhere else on the window", async () => {
    await startImport();
    const url = page.url();
    for (const target of [".sidebar", ".vpn-note", ".topbar"]) {
      assert.equal(await dropFile(target, "dragover", conf()), true, `dragover on ${target}`);
      assert.equal(await dropFile(target, "drop", conf()), true, `drop on ${target}`);
    }
    assert.equal(await stepTitle().innerText(), "Passo 1 — Config WireGuard", "only the zone takes a file");
    assert.equal(page.url(), url);
    // Text dragged into the text area is not a file: left to the page.
    const text = await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.setData("text/plain", "x");
      return !document.querySelector(".vpn-config").dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    assert.equal(text, false);
    await card().getByRole("button", { name: "✕ Cancelar" }).click();
  });
});
