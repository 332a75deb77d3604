// The settings view against the built page, the real backend, the cloud API double and a real
// credential store (gnome-keyring on a D-Bus session of its own): a change in each tab persists
// across a reload and reaches the preferences file, a terminal theme and font reach an open pane at
// once, the default WireGuard configuration is stored sealed, and "Restaurar padrões" restores.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import {
  answerQuestion,
  cleanupAll,
  openPage,
  shot,
  startPageWorld,
  startSecretsBus,
  startSidecar,
  submitSignIn,
  tempDir,
} from "./lib.mjs";
import { inState, paneIds, signIn, typeIn, waitBuffer } from "./term_lib.mjs";

const EMAIL = "selma@quorvane.test";
const PASSWORD = "selma-senha-123";
const WG_CONFIG = [
  "[Interface]",
  "PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=",
  "Address = 10.8.0.2/32",
  "",
  "[Peer]",
  "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=",
  "Endpoint = 203.0.113.7:51820",
  "AllowedIPs = 10.8.0.0/24",
].join("\n");

let ctx, site, cloud, sc, page;
/** The preferences as a fresh home holds them (the backend's factory values). */
let factory;
/** The browser's own dialogs (the page asks in the page instead). */
const dialogs = [];

before(async () => {
  ({ site, ctx, cloud } = await startPageWorld(EMAIL, PASSWORD));
  const bus = await startSecretsBus("unlocked");
  sc = await startSidecar({ apiBaseUrl: cloud.baseUrl, env: { DBUS_SESSION_BUS_ADDRESS: bus } });
  page = await openPage(ctx, site.url, { port: sc.port, token: sc.token });
  page.setDefaultTimeout(15000);
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    void d.dismiss();
  });
  // Remembered sign-in, so that "Manter conectado" can be turned on later.
  await page.getByLabel("Lembrar login e senha").check({ timeout: 20000 });
  await signIn(page, EMAIL, PASSWORD);
  factory = (await page.evaluate(() => window.__qvCall("settings.get", {}))).prefs;
});
after(cleanupAll);

const prefsPath = () => path.join(sc.home, ".quorvane", "gui_prefs.json");
const prefsFile = () => JSON.parse(fs.readFileSync(prefsPath(), "utf8"));

/** Waits until the preferences file satisfies `pred`; the file's document. */
async function fileSays(pred, what) {
  const end = Date.now() + 10000;
  let last = null;
  while (Date.now() < end) {
    try {
      last = prefsFile();
      if (pred(last)) return last;
    } catch {
      /* not written yet */
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`preferences file: ${what}; it holds ${JSON.stringify(last)}`);
}

const view = () => page.locator(".settings-view");

async function openSettings(tab) {
  await page.locator(".sidebar > .item").filter({ has: page.locator("span", { hasText: /^Settings$/ }) }).click();
  await view().locator("h2", { hasText: /^Settings$/ }).waitFor();
  await view().getByText("Carregando…").waitFor({ state: "detached" });
  if (tab) await view().getByRole("tab", { name: tab, exact: true }).click();
}

/** A control by its row's label. */
const control = (label) => view().getByLabel(label, { exact: true });

/**
 * Flips a switch with a click and waits until it shows `on`: a switch shows the stored value, so it
 * changes once the backend's reply has come.
 */
async function flip(label, on) {
  const sw = control(label);
  assert.equal(await sw.isChecked(), !on, `${label} before the click`);
  await sw.click();
  await page.waitForFunction(
    ([id, want]) => document.getElementById(id)?.checked === want,
    [await sw.getAttribute("id"), on],
  );
}

/** Waits until a field shows `value` (it shows the backend's reply, which comes after the file is written). */
async function fieldShows(label, value) {
  const id = await control(label).getAttribute("id");
  await page.waitForFunction(([i, v]) => document.getElementById(i)?.value === v, [id, value]);
}

/** Types into a field and leaves it. */
async function typeAndLeave(label, text) {
  await control(label).fill(text);
  await control(label).press("Tab");
}

/** Reloads the page and signs in again through the card (its fields hold the remembered values). */
async function reloadAndSignIn() {
  await page.reload();
  // The card fills itself from the credential store after it is drawn; a sign-in sent before that
  // goes with "Lembrar login e senha" unchecked, and so forgets the remembered credentials.
  const remember = page.getByLabel("Lembrar login e senha");
  await remember.waitFor({ timeout: 20000 });
  for (const end = Date.now() + 20000; !(await remember.isChecked()); await page.waitForTimeout(50))
    if (Date.now() > end) throw new Error("the sign-in card never took the remembered credentials");
  await submitSignIn(page, EMAIL, PASSWORD);
  await page.locator(".topbar").getByText(EMAIL, { exact: true }).waitFor({ timeout: 30000 });
}

describe("settings view", () => {
  it("Terminal tab: a theme and font reach an open pane at once; every change persists and reaches the file", async () => {
    await page.getByRole("button", { name: "+ Terminal local" }).click();
    const [p1] = await paneIds(page);
    await inState(page, p1, "connected", 20000);
    await typeIn(page, p1, "echo before-$((40+2))\n");
    await waitBuffer(page, p1, /^before-42$/m);
    const term = () =>
      page.evaluate((id) => {
        const t = window.__qvTerms[id];
        return {
          background: t.options.theme?.background,
          fontSize: t.options.fontSize,
          fontFamily: t.options.fontFamily,
          cursorStyle: t.options.cursorStyle,
          scrollback: t.options.scrollback,
        };
      }, p1);
    /** The colour the pane's terminal paints near its bottom right corner (below any text), as hex. */
    const painted = async () => {
      const png = path.join(tempDir("qv-settings-shot-"), "pane.png");
      const xterm = page.locator(`.term-pane[data-pane="${p1}"] .xterm`);
      await xterm.screenshot({ path: png });
      const r = spawnSync("convert", [png, "-format", "%[hex:u.p{w-4,h-4}]", "info:"]);
      return String(r.stdout).trim().slice(0, 6);
    };
    const before = await term();
    assert.equal(before.background, "#1a1d21");
    assert.equal(await painted(), "1A1D21");
    await page.evaluate(() => (window.__qvSameDocument = true));

    await openSettings("Terminal");
    assert.equal(await control("Tema").inputValue(), "quorvane-dark");
    assert.deepEqual(
      await control("Tema").locator("option").allTextContents(),
      ["Quorvane Escuro", "Quorvane Claro", "Solarized Escuro", "Alto contraste"],
    );
    await control("Tema").selectOption("solarized-dark");
    await fileSays((f) => f.appearance.theme === "solarized-dark", "theme solarized-dark");
    await typeAndLeave("Fonte (família)", "DejaVu Sans Mono, monospace");
    await fileSays((f) => f.appearance.font_family === "DejaVu Sans Mono, monospace", "the font family");
    // The whole number the text begins with; the backend clamps and the field shows what it kept.
    await typeAndLeave("Tamanho da fonte", "12.7");
    await fileSays((f) => f.appearance.font_size === 12, "font size 12");
    await typeAndLeave("Tamanho da fonte", "99");
    await fileSays((f) => f.appearance.font_size === 40, "font size clamped to 40");
    await fieldShows("Tamanho da fonte", "40");
    await typeAndLeave("Tamanho da fonte", "15");
    await fileSays((f) => f.appearance.font_size === 15, "font size 15");
    await control("Estilo do cursor").selectOption("bar");
    await flip("Cursor piscando", false);
    await flip("Cores nas tags", false);
    await fileSays((f) => f.appearance.cursor_style === "bar" && !f.appearance.cursor_blink && !f.appearance.tag_colors, "cursor and tag colours");
    await typeAndLeave("Scrollback (linhas)", "999999");
    await fileSays((f) => f.behavior.scrollback === 200000, "scrollback clamped");
    await fieldShows("Scrollback (linhas)", "200000");
    await typeAndLeave("Scrollback (linhas)", "7000");
    await flip("Copiar ao selecionar", true);
    await flip("Colar com botão direito", true);
    await control("Bell (sino)").selectOption("visual");
    await flip("Reabrir abas da sessão anterior", false);
    await fileSays(
      (f) => f.behavior.scrollback === 7000 && f.behavior.copy_on_select && f.behavior.paste_on_right_click && f.behavior.bell === "visual" && !f.behavior.restore_tabs,
      "behaviour",
    );

    // The password switches: "Nunca" turns "Sempre" off and disables it; turning "Nunca" off leaves "Sempre" off.
    await flip("Sempre salvar senhas", true);
    await fileSays((f) => f.behavior.always_save_passwords === true, "always save on");
    await flip("Nunca salvar senhas", true);
    await fileSays((f) => f.behavior.never_save_passwords && !f.behavior.always_save_passwords, "never on, always off");
    assert.equal(await control("Sempre salvar senhas").isChecked(), false);
    assert.equal(await control("Sempre salvar senhas").isDisabled(), true);
    const alwaysRow = view().locator(".settings-row", { has: page.getByText("Sempre salvar senhas", { exact: true }) });
    assert.equal(await alwaysRow.getAttribute("title"), "Indisponível enquanto 'Nunca salvar senhas' estiver ativo");
    await shot(page, "settings-terminal");
    await flip("Nunca salvar senhas", false);
    await fileSays((f) => !f.behavior.never_save_passwords && !f.behavior.always_save_passwords, "never off, always stays off");
    assert.equal(await control("Sempre salvar senhas").isChecked(), false);
    assert.equal(await control("Sempre salvar senhas").isDisabled(), false);
    assert.equal(
      await alwaysRow.getAttribute("title"),
      "Pré-marca 'Lembrar senha' no diálogo de conexão — a senha vai pro cofre sem marcar a cada conexão",
    );
    await flip("Nunca salvar senhas", true);
    await fileSays((f) => f.behavior.never_save_passwords, "never on again");

    // The open pane took the new look without a reload, and it is the same session.
    await page.locator(".tab-strip .tab").nth(1).click();
    const now = await term();
    assert.deepEqual(now, { background: "#002b36", fontSize: 15, fontFamily: "DejaVu Sans Mono, monospace", cursorStyle: "bar", scrollback: 7000 });
    assert.equal(await painted(), "002B36");
    assert.equal(await page.evaluate(() => window.__qvSameDocument), true);
    await waitBuffer(page, p1, /^before-42$/m);
    await shot(page, "settings-theme-in-open-pane");

    // After a reload the fields show what was stored.
    await reloadAndSignIn();
    await openSettings("Terminal");
    assert.equal(await control("Tema").inputValue(), "solarized-dark");
    assert.equal(await control("Fonte (família)").inputValue(), "DejaVu Sans Mono, monospace");
    assert.equal(await control("Tamanho da fonte").inputValue(), "15");
    assert.equal(await control("Estilo do cursor").inputValue(), "bar");
    assert.equal(await control("Cursor piscando").isChecked(), false);
    assert.equal(await control("Cores nas tags").isChecked(), false);
    assert.equal(await control("Scrollback (linhas)").inputValue(), "7000");
    assert.equal(await control("Copiar ao selecionar").isChecked(), true);
    assert.equal(await control("Colar com botão direito").isChecked(), true);
    assert.equal(await control("Bell (sino)").inputValue(), "visual");
    assert.equal(await control("Reabrir abas da sessão anterior").isChecked(), false);
    assert.equal(await control("Nunca salvar senhas").isChecked(), true);
    assert.equal(await control("Sempre salvar senhas").isDisabled(), true);
  });

  it("Conexão tab: $TERM with 'Outro…', keepalive and the default WireGuard configuration", async () => {
    await openSettings("Conexão");
    const termSelect = control("$TERM");
    const custom = () => control("$TERM (personalizado)");
    assert.equal(await termSelect.inputValue(), "xterm-256color");
    assert.deepEqual(await termSelect.locator("option").allTextContents(), [
      "xterm-256color", "xterm", "screen-256color", "tmux-256color", "vt100", "linux", "Outro…",
    ]);
    assert.equal(await custom().count(), 0);
    await termSelect.selectOption("xterm");
    await fileSays((f) => f.connection.term === "xterm", "term xterm");

    // "Outro…" opens an empty, focused field; leaving it empty keeps "xterm".
    await termSelect.selectOption("__other__");
    assert.equal(await custom().inputValue(), "");
    assert.equal(await custom().getAttribute("placeholder"), "ex.: rxvt-unicode-256color");
    assert.equal(await custom().evaluate((el) => el === document.activeElement), true);
    await custom().press("Tab");
    await page.waitForTimeout(300);
    assert.equal(prefsFile().connection.term, "xterm");

    // A type the backend refuses comes back as its default, and the select shows it.
    await typeAndLeave("$TERM (personalizado)", "bad term!");
    await fileSays((f) => f.connection.term === "xterm-256color", "refused type back to the default");
    await page.waitForFunction(() => [...document.querySelectorAll(".settings-view select")].some((s) => s.value === "xterm-256color"));
    assert.equal(await termSelect.inputValue(), "xterm-256color");
    assert.equal(await custom().count(), 0);

    await termSelect.selectOption("__other__");
    await typeAndLeave("$TERM (personalizado)", "  rxvt-unicode-256color ");
    await fileSays((f) => f.connection.term === "rxvt-unicode-256color", "the custom type, trimmed");
    await page.waitForFunction(() => [...document.querySelectorAll(".settings-view select")].some((s) => s.value === "__other__"));
    assert.equal(await custom().inputValue(), "rxvt-unicode-256color");

    await typeAndLeave("Keepalive (s, 0 = off)", "45");
    await fileSays((f) => f.connection.keepalive === 45, "keepalive 45");
    assert.ok(await view().getByText('A lista de valores conhecidos evita digitar errado e quebrar o display no remoto. "Outro…" abre um campo livre para quem precisar.').isVisible());

    // The default WireGuard configuration: none stored, defined, read back, removed.
    await flip("Usar a VPN padrão nos hosts sem config própria", true);
    await fileSays((f) => f.connection.wg_default_enabled === true, "wg default enabled");
    const wgCard = view().locator("section", { has: page.locator("h3", { hasText: "WireGuard (VPN padrão)" }) });
    await wgCard.getByText("· nenhuma").waitFor();
    assert.equal(await wgCard.getByRole("button", { name: "Remover" }).count(), 0);
    await wgCard.getByRole("button", { name: "Definir" }).click();
    const editor = wgCard.getByLabel("Config padrão");
    assert.equal(await editor.inputValue(), "");
    assert.equal(await editor.getAttribute("placeholder"), "cole o config wg-quick: seções [Interface] e [Peer]");
    const saveBtn = wgCard.getByRole("button", { name: "Salvar config" });
    assert.equal(await saveBtn.isDisabled(), true);
    await editor.fill("   \n ");
    assert.equal(await saveBtn.isDisabled(), true);
    await editor.fill(`\n${WG_CONFIG}\n\n`);
    await saveBtn.click();
    await wgCard.getByText("VPN padrão salva (cifrada no cofre).").waitFor();
    await wgCard.getByText("· ✓ definida").waitFor();
    const sealed = fs.readFileSync(path.join(sc.home, ".quorvane", "wg_default.enc"), "utf8");
    assert.ok(sealed.length > 0 && !sealed.includes("PrivateKey") && !sealed.includes("203.0.113.7"), "stored sealed");
    await shot(page, "settings-connection");
    // The notice goes after 3.5 s.
    await wgCard.getByText("VPN padrão salva (cifrada no cofre).").waitFor({ state: "detached", timeout: 6000 });
    await wgCard.getByRole("button", { name: "Editar" }).click();
    assert.equal(await wgCard.getByLabel("Config padrão").inputValue(), WG_CONFIG);
    await wgCard.getByRole("button", { name: "Cancelar" }).click();
    assert.equal(await wgCard.getByLabel("Config padrão").count(), 0);

    // After a reload: the custom type with its field, the keepalive, the switch and the stored configuration.
    await reloadAndSignIn();
    await openSettings("Conexão");
    assert.equal(await control("$TERM").inputValue(), "__other__");
    assert.equal(await control("$TERM (personalizado)").inputValue(), "rxvt-unicode-256color");
    assert.equal(await control("Keepalive (s, 0 = off)").inputValue(), "45");
    assert.equal(await control("Usar a VPN padrão nos hosts sem config própria").isChecked(), true);
    const card2 = view().locator("section", { has: page.locator("h3", { hasText: "WireGuard (VPN padrão)" }) });
    await card2.getByText("· ✓ definida").waitFor();
    await card2.getByRole("button", { name: "Remover" }).click();
    assert.equal((await answerQuestion(page)).text, "Remover a VPN padrão?");
    await card2.getByText("VPN padrão removida.").waitFor();
    await card2.getByText("· nenhuma").waitFor();
    assert.equal(fs.existsSync(path.join(sc.home, ".quorvane", "wg_default.enc")), false);
  });

  it("Conta & Sync tab: the account's settings read only, and 'Manter conectado' kept in the credential store", async () => {
    await openSettings("Conta & Sync");
    const row = (label) => view().locator(".settings-row", { has: page.getByText(label, { exact: true }) });
    assert.equal(await row("Sincronizar chaves SSH").locator(".settings-value").innerText(), "Sim");
    assert.equal(await row("Agent forwarding").locator(".settings-value").innerText(), "Sim");
    for (const t of [
      "Definido na sua conta (somente leitura aqui).",
      "Encaminha o agente SSH nas sessões. Definido na conta.",
      "Desligada — sem phone-home.",
      "As prefs são por-máquina por enquanto (sincronização na nuvem depende do servidor).",
      "Abre direto neste dispositivo, sem pedir login (usa a senha lembrada no Keychain do SO). 2FA, senha alterada ou offline caem na tela de login.",
    ]) {
      assert.ok(await view().getByText(t, { exact: true }).isVisible(), t);
    }
    assert.equal(await row("Telemetria").locator(".settings-value").innerText(), "Desligada");
    const keep = control("Manter conectado");
    assert.equal(await keep.isDisabled(), false);
    assert.equal(await keep.isChecked(), false);
    await flip("Manter conectado", true);
    await page.waitForFunction(async () => (await window.__qvCall("auth.credentials_get", {})).auto === true);
    await shot(page, "settings-account");

    // After a reload the page signs in by itself, and the switch shows the stored flag.
    await page.reload();
    await page.locator(".topbar").getByText(EMAIL, { exact: true }).waitFor({ timeout: 30000 });
    await openSettings("Conta & Sync");
    assert.equal(await control("Manter conectado").isChecked(), true);
    await flip("Manter conectado", false);
    await page.waitForFunction(async () => (await window.__qvCall("auth.credentials_get", {})).auto === false);
  });

  it("Agente tab: the terminal lines the assistant reads persist and reach the file", async () => {
    await openSettings("Agente");
    const lines = view().getByLabel("👁 Linhas lidas do terminal focado");
    await lines.fill("42");
    await lines.blur();
    await fileSays((f) => f.agent.read_lines === 42, "read_lines 42");
    await shot(page, "settings-agent");
    await reloadAndSignIn();
    await openSettings("Agente");
    await page.waitForFunction(() => document.getElementById("agent-read-lines")?.value === "42");
  });

  it("'Restaurar padrões' replaces every preference with the defaults at once, without asking", async () => {
    await openSettings("Terminal");
    assert.notEqual(prefsFile().appearance.theme, "quorvane-dark");
    await view().getByRole("button", { name: "Restaurar padrões" }).click();
    const f = await fileSays((d) => d.appearance.theme === "quorvane-dark", "the defaults");
    assert.deepEqual(f.appearance, {
      font_family: "Menlo, Monaco, 'Courier New', monospace",
      font_size: 13,
      theme: "quorvane-dark",
      cursor_style: "block",
      cursor_blink: true,
      tag_colors: true,
    });
    assert.deepEqual(f.behavior, {
      scrollback: 5000,
      copy_on_select: false,
      paste_on_right_click: false,
      bell: "none",
      never_save_passwords: false,
      always_save_passwords: false,
      restore_tabs: true,
    });
    assert.deepEqual(f.connection, { term: "xterm-256color", keepalive: 30, wg_default_enabled: false, wg_default_exclude: [] });
    assert.deepEqual(f.agent, factory.agent);
    assert.equal(f.agent.read_lines, 100);
    assert.equal(await page.locator(".ask-dialog").count(), 0, "no question asked");
    assert.deepEqual(dialogs, [], "the browser's own dialogs are never used");
    // The fields show the defaults as soon as the reply is in.
    await fieldShows("Tema", "quorvane-dark");
    await fieldShows("Fonte (família)", "Menlo, Monaco, 'Courier New', monospace");
    await fieldShows("Tamanho da fonte", "13");
    await fieldShows("Scrollback (linhas)", "5000");
    assert.equal(await control("Nunca salvar senhas").isChecked(), false);
    assert.equal(await control("Bell (sino)").inputValue(), "none");
    await view().getByRole("tab", { name: "Conexão", exact: true }).click();
    assert.equal(await control("$TERM").inputValue(), "xterm-256color");
    assert.equal(await control("$TERM (personalizado)").count(), 0);
    assert.equal(await control("Keepalive (s, 0 = off)").inputValue(), "30");
    await shot(page, "settings-restored");
  });
});
