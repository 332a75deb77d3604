// The assistant beside an SSH pane: the real backend (a test build whose AI clients reach the
// Anthropic double), the cloud API double and a real sshd. The chat reads the pane only once the
// user lets it, sends a redacted, fenced excerpt (a password on the screen never leaves), shows
// the danger of a proposed command, runs it on the chosen host only after approval, and runs
// nothing on a denial. The macro dialog types one text into two panes.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { AI_SIDECAR_BIN, cleanupAll, launchBrowser, openPage, shot, startCloudDouble, startAiDouble, startSidecar, startStaticServer } from "./lib.mjs";
import { LAUNCHER, startSshd } from "./sshd_lib.mjs";
import { bufferText, inState, pane, paneIds, signIn as signInAs, typeIn, waitBuffer } from "./term_lib.mjs";

const EMAIL = "rui@quorvane.test";
const MACRO_EMAIL = "lia@quorvane.test";
const PASSWORD = "rui-senha-123";
const SECRET = "hunter2-nao-sai";
const missing = [LAUNCHER, AI_SIDECAR_BIN].find((f) => !fs.existsSync(f));

/** The Anthropic double with the views this test reads: message requests parsed, and everything received. */
async function startAnthropicDouble() {
  const ai = await startAiDouble("anthropic");
  return {
    ...ai,
    messages: async () => (await ai.requests()).filter((r) => r.path.startsWith("/v1/messages")).map((r) => JSON.parse(r.body)),
    everything: async () => JSON.stringify(await ai.requests()),
  };
}

const toolReply = (id, command, why) => ({
  path: "/v1/messages",
  body: {
    id: `msg_${id}`,
    type: "message",
    role: "assistant",
    content: [
      { type: "text", text: "Proponho um comando." },
      { type: "tool_use", id, name: "propose_command", input: { command, why } },
    ],
    stop_reason: "tool_use",
    usage: { input_tokens: 10, output_tokens: 5 },
  },
});

/** The user content of the last turn's newest message (text, or the tool result's text). */
function lastUserText(body) {
  const m = body.messages.at(-1);
  if (typeof m.content === "string") return m.content;
  return m.content.map((b) => (typeof b.content === "string" ? b.content : b.text ?? "")).join("\n");
}

let ctx;
let site;
let cloud;
let sshd;
let ai;
before(async () => {
  if (missing) return;
  site = await startStaticServer();
  ctx = await launchBrowser();
  cloud = await startCloudDouble();
  await cloud.account({ email: EMAIL, password: PASSWORD });
  await cloud.account({ email: MACRO_EMAIL, password: PASSWORD });
  sshd = await startSshd();
  ai = await startAnthropicDouble();
});
after(async () => {
  ai?.stop();
  await sshd?.stop();
  await cleanupAll();
});

/** Signs in, stores the SSH host with its password and opens it from the favourites; its pane id. */
async function openWeb(page, email = EMAIL) {
  await signInAs(page, email, PASSWORD);
  const host = await page.evaluate(
    async ({ port, user, password }) => {
      const h = await window.__qvCall("vault.create_host", { label: "web", address: "127.0.0.1", port, identity: { username: user } });
      await window.__qvCall("vault.save_host_password", { host_id: h.id, password, username: user });
      await window.__qvCall("agent.set_key", { key_id: "ANTHROPIC_API_KEY", value: "sk-ant-double-key" });
      return h;
    },
    { port: sshd.port, user: sshd.user, password: sshd.password },
  );
  await page.evaluate((h) => {
    localStorage.setItem("quorvane.quickAccess.v1", JSON.stringify({ favorites: [h.id], usage: {}, hosts: { [h.id]: h } }));
  }, host);
  await page.reload();
  await signInAs(page, email, PASSWORD);
  await page.locator(".sidebar .qa-entry").getByText("web", { exact: true }).click();
  const [id] = await paneIds(page);
  await inState(page, id, "need-hostkey");
  await pane(page, id).getByRole("button", { name: /Confiar e conectar/ }).click();
  await inState(page, id, "connected");
  return { host, id };
}

describe("assistant chat beside an SSH pane", { skip: missing && `${missing} not built` }, () => {
  it("reads the pane only when allowed, masks and fences it, keeps a password back, approves on the chosen host and denies", async () => {
    const marker = `/tmp/qv-chat-${process.pid}-${Date.now()}`;
    const denied = `${marker}-denied`;
    const sc = await startSidecar({ apiBaseUrl: cloud.baseUrl, bin: AI_SIDECAR_BIN, args: [ai.ca, String(ai.port)] });
    const page = await openPage(ctx, site.url, { port: sc.port, token: sc.token });
    const { host, id } = await openWeb(page);

    // The dock opens beside the pane; it does not read the pane yet.
    await page.getByRole("button", { name: "💬 Chat", exact: true }).click();
    const dock = page.locator(".chat-dock");
    await dock.getByText("Agente · ", { exact: false }).waitFor();
    await dock.locator(".chat-head select").selectOption("Anthropic");

    // The handle sets the dock's share of the area: whole percent, never past 0.2..0.6 (and the
    // dock never narrower than 280 px).
    const area = await page.locator(".content-body").boundingBox();
    const dragTo = async (x) => {
      const h = await page.getByTitle("Arrastar para redimensionar").boundingBox();
      await page.mouse.move(h.x + 3, h.y + 200);
      await page.mouse.down();
      await page.mouse.move(x, h.y + 200, { steps: 4 });
      await page.mouse.up();
      return (await dock.boundingBox()).width / area.width;
    };
    assert.ok(Math.abs((await dock.boundingBox()).width / area.width - 0.33) < 0.01);
    assert.ok(Math.abs((await dragTo(area.x + area.width * 0.55)) - 0.45) < 0.01);
    assert.ok(Math.abs((await dragTo(area.x + 5)) - 0.6) < 0.01);
    assert.ok(Math.abs((await dragTo(area.x + area.width - 5)) - Math.max(0.2, 280 / area.width)) < 0.01);
    assert.ok(Math.abs((await dragTo(area.x + area.width * 0.6)) - 0.4) < 0.01);
    const ask = async (text) => {
      await dock.locator("textarea").fill(text);
      await dock.locator("textarea").press("Enter");
    };
    await typeIn(page, id, "echo ops@example.com 10.20.30.40 uptime-$((6*7))\n");
    await waitBuffer(page, id, /^ops@example\.com 10\.20\.30\.40 uptime-42$/m);
    await ask("Sem leitura: o que é uptime?");
    await dock.getByText("Olá do double.").first().waitFor();
    await dock.getByText("sem leitura do terminal").first().waitFor();
    let sent = await ai.messages();
    assert.equal(sent.length, 1);
    assert.equal(lastUserText(sent[0]), "Sem leitura: o que é uptime?");

    // Reading switched on with the pane's eye: the excerpt goes masked inside the fence.
    await pane(page, id).getByTitle("Permitir que o Agente leia as últimas linhas deste terminal (opt-in)").click();
    await pane(page, id).getByTitle("Leitura do Agente LIGADA nesta aba — clique p/ desligar").waitFor();
    await dock.getByText("👁 ao enviar, anexa até 100 linhas de", { exact: false }).waitFor();
    await ask("O que aparece no terminal?");
    await dock.getByText(/📎 anexou \d+ linha\(s\) do terminal · 2 trecho\(s\) mascarado\(s\)/).waitFor();
    await dock.getByText("Olá do double.").nth(1).waitFor();
    sent = await ai.messages();
    const fenced = lastUserText(sent.at(-1));
    assert.match(fenced, /^O que aparece no terminal\?\n\n<terminal_output pane="web" lines="\d+">\n/);
    assert.match(fenced, /^‹email› ‹ip› uptime-42$/m);
    assert.match(fenced, /\n<\/terminal_output>$/);
    assert.doesNotMatch(fenced, /ops@example\.com|10\.20\.30\.40/);
    // The earlier turn travels as history, without the seal.
    assert.deepEqual(sent.at(-1).messages.slice(0, 2).map((m) => m.role), ["user", "assistant"]);
    await shot(page, "chat-reading");

    // A password on the screen: the page refuses to attach the screen and nothing leaves.
    await typeIn(page, id, `clear; echo password=${SECRET}\n`);
    await waitBuffer(page, id, new RegExp(`^password=${SECRET}$`, "m"));
    const before = (await ai.messages()).length;
    await ask("E agora?");
    await dock.getByText("⚠ Segredo detectado no terminal").waitFor();
    await dock.getByText(/\(credencial em texto\)\. Não vou enviar essa tela/).waitFor();
    await shot(page, "chat-secret-blocked");
    await dock.getByRole("button", { name: "Enviar sem anexar o terminal" }).click();
    await dock.getByText("Olá do double.").nth(2).waitFor();
    sent = await ai.messages();
    assert.equal(sent.length, before + 1);
    assert.equal(lastUserText(sent.at(-1)), "E agora?");
    // Reading off again: the proposals below carry no screen.
    await pane(page, id).getByTitle("Leitura do Agente LIGADA nesta aba — clique p/ desligar").click();
    await dock.getByText("não está lendo").waitFor();

    // A destructive proposal: marked, approval held until a host is chosen and the word typed.
    await ai.script(toolReply("tu_rm", `rm -rf ${marker}.d; touch ${marker}; echo chat-ran-$((6*7))`, "Limpar o diretório temporário."));
    await ask("Limpe o diretório temporário.");
    const box = dock.locator(".chat-proposal");
    await box.getByText("⚙ O agente propõe um comando — ⚠ destrutivo: rm recursivo/forçado").waitFor();
    const approve = box.getByRole("button", { name: "Aprovar e rodar" });
    assert.equal(await approve.isDisabled(), true);
    assert.equal(await dock.locator("textarea").isDisabled(), true);
    assert.equal(await dock.locator("textarea").getAttribute("placeholder"), "Resolva a proposta acima primeiro…");
    await box.locator("select").selectOption({ label: "web" });
    assert.equal(await approve.isDisabled(), true);
    await box.getByPlaceholder("CONFIRMAR").fill(" confirmar ");
    assert.equal(await approve.isDisabled(), false);
    await shot(page, "chat-proposal-dangerous");
    assert.equal(fs.existsSync(marker), false);
    await approve.click();
    await dock.getByText(`⚙ executado em host ${host.id} · exit 0`).waitFor({ timeout: 30000 });
    await dock.getByText("Olá do double.").nth(3).waitFor();
    assert.equal(fs.existsSync(marker), true, "the approved command ran on the host");
    sent = await ai.messages();
    const result = sent.at(-1).messages.at(-1).content[0];
    assert.equal(result.type, "tool_result");
    assert.equal(result.tool_use_id, "tu_rm");
    assert.equal(result.content, "exit_code: 0\nstdout:\nchat-ran-42\n");
    await shot(page, "chat-approved");

    // A denial: nothing runs, the model hears the refusal with its reason.
    await ai.script(toolReply("tu_touch", `touch ${denied}`, "Criar um arquivo."));
    await ask("Crie um arquivo.");
    await box.getByText("⚙ O agente propõe um comando", { exact: true }).waitFor();
    await box.getByPlaceholder("motivo da recusa (opcional)").fill("não agora");
    await box.getByRole("button", { name: "Negar" }).click();
    await dock.getByText("Olá do double.").nth(4).waitFor();
    await box.waitFor({ state: "detached" });
    sent = await ai.messages();
    const refusal = sent.at(-1).messages.at(-1).content[0];
    assert.equal(refusal.content, "O usuário NEGOU este comando. Motivo: não agora");
    assert.equal(refusal.is_error, true);
    assert.equal(fs.existsSync(denied), false, "a denied command never runs");

    // Nothing the double ever received holds the password or the clear address.
    const all = await ai.everything();
    assert.equal(all.includes(SECRET), false);
    assert.equal(all.includes("10.20.30.40"), false);

    // The management view "Agente" is the general thread, apart from the host's.
    await page.locator(".sidebar .item").getByText("Agente", { exact: true }).click();
    const view = page.locator(".agent-view");
    await view.getByText("Agente de operações").waitFor();
    assert.equal(await view.locator(".chat-msg").count(), 0);
    assert.equal(await view.getByText("não está lendo").count(), 0);
    await shot(page, "chat-general-view");
    fs.rmSync(marker, { force: true });
    assert.deepEqual(page.problems, []);
    await page.close();
    await sc.stop();
  });

  it("the macro dialog types one text into the two panes of a tab, asking the word for a destructive one", async () => {
    const sc = await startSidecar({ apiBaseUrl: cloud.baseUrl, bin: AI_SIDECAR_BIN, args: [ai.ca, String(ai.port)] });
    const page = await openPage(ctx, site.url, { port: sc.port, token: sc.token });
    const { id: p1 } = await openWeb(page, MACRO_EMAIL);
    await pane(page, p1).getByTitle("Dividir lado a lado").click();
    await page.locator(".host-picker .card").getByText("web", { exact: true }).click();
    const [, p2] = await paneIds(page);
    await inState(page, p2, "connected");

    await page.getByRole("button", { name: "⚡ Macro" }).click();
    const dlg = page.locator(".modal.macro");
    await dlg.getByText("Texto ad-hoc").click();
    await dlg.getByPlaceholder("ex.: sudo apt update && sudo apt list --upgradable").fill("  echo macro-$((3*3))  \n");
    await dlg.locator(".macro-preview").getByText("echo macro-$((3*3))", { exact: true }).waitFor();
    assert.equal(await dlg.locator('input[type="checkbox"]:checked').count(), 2);
    await dlg.getByRole("button", { name: "Rodar em 2 sessão(ões)" }).click();
    await dlg.waitFor({ state: "detached" });
    await waitBuffer(page, p1, /^macro-9$/m);
    await waitBuffer(page, p2, /^macro-9$/m);

    // Destructive text on one pane: the run waits for the word.
    await page.getByRole("button", { name: "⚡ Macro" }).click();
    await dlg.getByText("Texto ad-hoc").click();
    await dlg.getByPlaceholder("ex.: sudo apt update && sudo apt list --upgradable").fill("rm -rf /tmp/qv-macro-none && echo macro-rm-ok");
    await dlg.locator('input[type="checkbox"]').first().uncheck();
    await dlg.getByText("⚠ Comando potencialmente destrutivo").waitFor();
    await dlg.getByText("em 1 host(s): rm recursivo/forçado.", { exact: false }).waitFor();
    const run = dlg.getByRole("button", { name: "Rodar em 1 sessão(ões)" });
    assert.equal(await run.isDisabled(), true);
    await dlg.getByPlaceholder("CONFIRMAR").fill("CONFIRMAR");
    await shot(page, "macro-dangerous");
    await run.click();
    await waitBuffer(page, p2, /^macro-rm-ok$/m);
    assert.doesNotMatch(await bufferText(page, p1), /macro-rm-ok/);
    assert.deepEqual(page.problems, []);
    await page.close();
    await sc.stop();
  });
});
