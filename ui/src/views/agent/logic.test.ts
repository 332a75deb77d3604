import { describe, expect, it } from "vitest";
import {
  EMPTY_THREAD,
  applyReply,
  canApprove,
  decideAttachment,
  errorLine,
  historyForSend,
  inlineParts,
  isLocked,
  nextSelection,
  providerOption,
  runHosts,
  sealLine,
  sendParams,
  splitMessage,
  type ChatMessage,
  type ChatThread,
  type CommandProposal,
} from "./logic";

const SIGNUP = "https://signup.example/criar";

const proposal = (danger: string[] = [], id = "tu1"): CommandProposal => ({
  chat_id: "c1",
  tool_use_id: id,
  command: "ls",
  why: "ver",
  danger: { danger: danger.length > 0, matched: danger },
});

describe("decideAttachment", () => {
  it.each([
    ["no source", null, { kind: "none", seal: { attached: false, lines: 0, redactedKinds: [] } }],
    ["a blank screen", "  \n \n", { kind: "none", seal: { attached: false, lines: 0, redactedKinds: [] } }],
    ["a private key", "x\n-----BEGIN OPENSSH PRIVATE KEY-----\nabc", { kind: "blocked", labels: ["chave privada"] }],
    ["a password in clear", "$ cat .env\npassword=hunter22", { kind: "blocked", labels: ["credencial em texto"] }],
    [
      "an e-mail and an address",
      "ana@example.com logged in\nfrom 10.1.2.3\n$",
      {
        kind: "attach",
        attach: { text: "‹email› logged in\nfrom ‹ip›\n$", lines: 3, host_label: "web" },
        seal: { attached: true, lines: 3, redactedKinds: ["‹email›", "‹ip›"] },
      },
    ],
    [
      "plain output",
      "total 0",
      { kind: "attach", attach: { text: "total 0", lines: 1, host_label: "web" }, seal: { attached: true, lines: 1, redactedKinds: [] } },
    ],
  ])("%s", (_name, excerpt, want) => {
    expect(decideAttachment(excerpt, "web")).toEqual(want);
  });
});

describe("history and send parameters", () => {
  const msgs: ChatMessage[] = Array.from({ length: 24 }, (_, i) => ({ role: i % 2 ? "assistant" : "user", text: `m${i}` }));
  msgs.splice(22, 0, { role: "assistant", text: "⚙ executado", note: true });

  it("leaves notes out, keeps the last 20, role and text only", () => {
    const h = historyForSend([{ role: "user", text: "a", seal: { attached: true, lines: 2, redactedKinds: [] } }, ...msgs]);
    expect(h).toHaveLength(20);
    expect(h[0]).toEqual({ role: "user", text: "m4" });
    expect(h.at(-1)).toEqual({ role: "assistant", text: "m23" });
    expect(h.some((m) => m.text.startsWith("⚙"))).toBe(false);
  });

  it.each([
    ["without attachment", null, ["message", "provider_name", "history"]],
    [{ text: "x", lines: 1, host_label: "h" }, { text: "x", lines: 1, host_label: "h" }, ["message", "provider_name", "history", "attach_buffer"]],
  ])("%s", (_n, attach, keys) => {
    const p = sendParams("oi", "VELQA", [], attach as never);
    expect(Object.keys(p)).toEqual(keys);
    expect(p.message).toBe("oi");
    expect(p.provider_name).toBe("VELQA");
  });
});

describe("applyReply", () => {
  const start: ChatThread = { ...EMPTY_THREAD, msgs: [{ role: "user", text: "q" }], proposal: proposal(["x"], "old") };
  it.each([
    ["a text answer", { text: "resposta", done: true }, ["resposta"], null],
    ["a proposal without text", { text: "", done: false, proposal: proposal() }, [], "tu1"],
    ["a proposal marked done", { text: "t", done: true, proposal: proposal() }, ["t"], null],
    [
      "a run that failed",
      { text: "não conectou", done: true, executed: { host_id: 4, exit_code: null, error: "needs_credentials" } },
      ["⚙ executado em host 4 · erro: needs_credentials", "não conectou"],
      null,
    ],
    [
      "a run that ended",
      { text: "", done: false, proposal: proposal([], "next"), executed: { host_id: 2, exit_code: 0, error: null } },
      ["⚙ executado em host 2 · exit 0"],
      "next",
    ],
  ])("%s", (_n, reply, added, proposalId) => {
    const t = applyReply(start, reply);
    expect(t.msgs.slice(1).map((m) => m.text)).toEqual(added);
    expect(t.msgs.slice(1).filter((m) => m.note).length).toBe("executed" in reply ? 1 : 0);
    expect(t.proposal?.tool_use_id ?? null).toBe(proposalId);
    expect(start.msgs).toHaveLength(1);
  });
});

describe("errorLine", () => {
  it.each([
    [{ message: "no_api_key", data: { env: "VELQA_API_KEY" } }, `Sem chave do VELQA. Crie sua conta gratuita e gere a chave em ${SIGNUP}, depois salve-a em Settings → Agente (fica cifrada no cofre do app).`, false],
    [{ message: "no_api_key", data: { env: "ANTHROPIC_API_KEY" } }, "Sem chave de API para este provedor (slot ANTHROPIC_API_KEY). Salve a chave em Settings → Agente — fica cifrada no cofre do app.", false],
    [{ message: "no_api_key" }, "Sem chave de API para este provedor (slot ?). Salve a chave em Settings → Agente — fica cifrada no cofre do app.", false],
    [{ message: "redact_blocked", data: { reasons: ["chave privada", "Bearer token"] } }, "Envio bloqueado pelo backstop (segredo no terminal: chave privada, Bearer token).", false],
    [{ message: "chat_not_found" }, "Proposta expirada — recomece a conversa.", true],
    [{ message: "stale_proposal" }, "Proposta expirada — recomece a conversa.", true],
    [{ message: "provider_failed" }, "O provedor falhou. Verifique a chave/endpoint.", false],
    [{ message: "not_authenticated" }, "Sessão não autenticada — refaça o login.", false],
    [{ message: "egress_denied", data: { reason: "x" } }, "egress_denied", false],
    [{}, "erro", false],
    [null, "erro", false],
  ])("%j", (err, text, drop) => {
    expect(errorLine(err, SIGNUP)).toEqual({ text, dropProposal: drop });
  });
});

describe("approval and lock", () => {
  it.each([
    ["no proposal", null, false, "1", "", false],
    ["no host", proposal(), false, "", "", false],
    ["running", proposal(), true, "1", "", false],
    ["safe with a host", proposal(), false, "1", "", true],
    ["dangerous without the word", proposal(["rm recursivo/forçado"]), false, "1", "", false],
    ["dangerous with the word in any case and spaces", proposal(["rm recursivo/forçado"]), false, "1", "  confirmar ", true],
    ["dangerous with the word and no host", proposal(["rm recursivo/forçado"]), false, "", "CONFIRMAR", false],
    ["dangerous with another word", proposal(["x"]), false, "1", "CONFIRMA", false],
  ])("%s", (_n, p, running, host, confirm, want) => {
    expect(canApprove(p, running, host, confirm)).toBe(want);
  });

  it.each([
    [EMPTY_THREAD, false],
    [{ ...EMPTY_THREAD, busy: "send" as const }, true],
    [{ ...EMPTY_THREAD, busy: "run" as const }, true],
    [{ ...EMPTY_THREAD, proposal: proposal() }, true],
  ])("locked %#", (t, want) => expect(isLocked(t)).toBe(want));
});

describe("providers and hosts", () => {
  it.each([
    [{ name: "VELQA", model: "Quorvane:latest@srv2", key_present: true }, "VELQA · Quorvane:latest@srv2"],
    [{ name: "Anthropic", model: "claude-opus-4-8", key_present: false }, "Anthropic · claude-opus-4-8 (sem chave)"],
  ])("option %#", (p, want) => expect(providerOption(p)).toBe(want));

  const list = { providers: [{ name: "A" }, { name: "B" }], default_provider: "B" };
  it.each([
    ["", list, "B"],
    ["A", list, "A"],
    ["gone", list, "B"],
    ["A", { providers: [], default_provider: "B" }, "B"],
  ])("selection %s", (cur, r, want) => expect(nextSelection(cur, r)).toBe(want));

  it("offers neither Telnet nor local hosts", () => {
    const hosts = [
      { id: 1, label: "ssh", protocol: "ssh" },
      { id: 2, label: "tel", protocol: "telnet" },
      { id: -1, label: "local", local: true },
      { id: 3, label: "jump", protocol: "ssh", jump_host_label: "bastion" },
      { id: 4, label: "plain" },
    ];
    expect(runHosts(hosts).map((h) => h.id)).toEqual([1, 3, 4]);
  });
});

describe("seal line", () => {
  it.each([
    [undefined, "sem leitura do terminal"],
    [{ attached: false, lines: 0, redactedKinds: [] }, "sem leitura do terminal"],
    [{ attached: true, lines: 12, redactedKinds: [] }, "📎 anexou 12 linha(s) do terminal"],
    [{ attached: true, lines: 3, redactedKinds: ["‹email›", "‹ip›"] }, "📎 anexou 3 linha(s) do terminal · 2 trecho(s) mascarado(s)"],
  ])("%j", (s, want) => expect(sealLine(s)).toBe(want));
});

describe("message text", () => {
  it.each([
    ["plain", "\n\nola\n\n\n\nmundo\n", [{ kind: "text", text: "ola\n\nmundo" }]],
    [
      "a fenced block",
      "Rode:\n```bash\nls -la\n```\nfeito",
      [
        { kind: "text", text: "Rode:" },
        { kind: "code", lang: "bash", code: "ls -la" },
        { kind: "text", text: "feito" },
      ],
    ],
    ["a block without language", "```\na\n\nb\n\n```", [{ kind: "code", lang: "", code: "a\n\nb\n" }]],
    [
      "two blocks, shortest match",
      "```sh\n1\n``` e ```py \n2\n```",
      [
        { kind: "code", lang: "sh", code: "1" },
        { kind: "text", text: " e " },
        { kind: "code", lang: "py", code: "2" },
      ],
    ],
    ["an unclosed fence stays text", "```sh\nls", [{ kind: "text", text: "```sh\nls" }]],
  ])("%s", (_n, text, want) => expect(splitMessage(text)).toEqual(want));

  it.each([
    ["use `ls -l` agora", [{ code: false, text: "use " }, { code: true, text: "ls -l" }, { code: false, text: " agora" }]],
    ["sem código", [{ code: false, text: "sem código" }]],
    ["`a`\n`b`", [{ code: true, text: "a" }, { code: false, text: "\n" }, { code: true, text: "b" }]],
    ["não `quebra\nlinha`", [{ code: false, text: "não `quebra\nlinha`" }]],
    ["<b>markup</b>", [{ code: false, text: "<b>markup</b>" }]],
  ])("inline %j", (text, want) => expect(inlineParts(text)).toEqual(want));
});
