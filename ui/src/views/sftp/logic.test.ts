import { describe, expect, it } from "vitest";
import {
  applyPoll,
  barWidth,
  childPath,
  deleteQuestion,
  errorText,
  fmtSize,
  fmtSpeed,
  localName,
  modeOctal,
  modeQuestion,
  parentPath,
  parseMode,
  percent,
  permString,
  placeholder,
  renameQuestion,
  renameTarget,
  stateLabel,
  transferMeta,
  transferTitle,
  withTransfer,
  type Entry,
  type PollState,
  type Transfer,
} from "./logic";

const tr = (over: Partial<Transfer>): Transfer => ({ ...placeholder("t-1", "download", "file", "f"), ...over });

describe("texts", () => {
  it.each([
    ["no_such_path", "Caminho não encontrado."],
    ["permission_denied", "Permissão negada."],
    ["not_a_directory", "Não é uma pasta."],
    ["transfer_failed", "Falha na transferência."],
    ["transfer_canceled", "Cancelada."],
    ["unknown_session", "Sessão indisponível — reconecte o host."],
    ["sftp_unavailable", "Não foi possível abrir o SFTP (a sessão caiu)."],
    ["local_io_error", "Erro ao acessar a pasta local."],
    ["validation_error", "Entrada inválida."],
    ["not_authenticated", "Não autenticado."],
    ["something_new", "something_new"],
    ["", "erro"],
    [undefined, "erro"],
  ])("error %s", (code, text) => expect(errorText(code)).toBe(text));

  it.each([
    ["queued", "na fila"],
    ["done", "concluído"],
    ["canceled", "cancelado"],
    ["running", "running"],
    ["error", "error"],
  ])("state %s", (s, label) => expect(stateLabel(s)).toBe(label));

  it("questions", () => {
    const e: Entry = { name: "a b", path: "/x/a b", is_dir: true, size: 0, mtime: null, mode: 0o40755 };
    expect(deleteQuestion(e)).toBe('Excluir a pasta "a b"?');
    expect(deleteQuestion({ ...e, is_dir: false })).toBe('Excluir o arquivo "a b"?');
    expect(renameQuestion("x.txt")).toBe('Renomear "x.txt" para:');
    expect(modeQuestion("x.txt")).toBe('Permissões de "x.txt" (octal, ex.: 644):');
  });
});

describe("paths", () => {
  it.each([
    ["/home/user", "/home"],
    ["/home", "/"],
    ["/", "/"],
    ["/a/b/c.txt", "/a/b"],
    ["relative", "/"],
    ["/home/user/", "/home"],
    ["/home/user//", "/home"],
    ["/home/", "/"],
    ["//", "/"],
  ])("parent of %s", (p, want) => expect(parentPath(p)).toBe(want));

  it.each([
    ["/home/u", "new", "/home/u/new"],
    ["/home/u/", "new", "/home/u/new"],
    ["/", "new", "/new"],
  ])("child of %s", (dir, name, want) => expect(childPath(dir, name)).toBe(want));

  it.each([
    ["/etc/hosts", "hosts.bak", "/etc/hosts.bak"],
    ["/top", "renamed", "/renamed"],
    ["/home/u/dir", "d2", "/home/u/d2"],
  ])("rename %s to %s stays in its folder", (p, name, want) => expect(renameTarget(p, name)).toBe(want));

  it.each([
    ["/home/u/file.txt", "file.txt"],
    ["C:\\Users\\u\\doc.pdf", "doc.pdf"],
    ["/tmp/dir/", "/tmp/dir/"],
    ["plain", "plain"],
  ])("local name of %s", (p, want) => expect(localName(p)).toBe(want));
});

describe("permissions", () => {
  it.each([
    [0o100644, "rw-r--r--", "644"],
    [0o40755, "rwxr-xr-x", "755"],
    [0o100000, "---------", "000"],
    [0o104777, "rwxrwxrwx", "4777"],
    [0o100007, "------rwx", "007"],
  ])("mode %o", (mode, s, octal) => {
    expect(permString(mode)).toBe(s);
    expect(modeOctal(mode)).toBe(octal);
  });

  it.each([
    ["0755", 493],
    ["644", 420],
    [" 600 ", 384],
    ["7777", 4095],
    ["88", null],
    ["", null],
    ["12", null],
    ["78a", null],
    ["01234", null],
    ["-644", null],
  ])("answer %j", (a, want) => expect(parseMode(a)).toBe(want));
});

describe("sizes and rows", () => {
  it.each([
    [0, "0 B", "0 B"],
    [1023.4, "1023 B", "1023.4 B"],
    [1024, "1.0 KB", "1.0 KB"],
    [1536, "1.5 KB", "1.5 KB"],
    [5 * 1024 * 1024, "5.0 MB", "5.0 MB"],
    [3.25 * 1024 ** 3, "3.3 GB", "3.3 GB"],
    [2048 * 1024 ** 3, "2048.0 GB", "2048.0 GB"],
  ])("%d bytes", (n, speed, size) => {
    expect(fmtSpeed(n)).toBe(speed);
    expect(fmtSize(n)).toBe(size);
  });

  it.each([
    [0, 0, 0],
    [5, 0, 0],
    [1, 3, 33],
    [2, 3, 67],
    [10, 10, 100],
    [12, 10, 100],
  ])("percent %d of %d", (bytes, total, want) => expect(percent({ bytes, total })).toBe(want));

  it("meta, bar and title per state", () => {
    expect(transferMeta(tr({ state: "running", bytes: 512, total: 1024 }), 2048)).toBe("50% · 2.0 KB/s");
    expect(transferMeta(tr({ state: "running" }), undefined)).toBe("0% · 0 B/s");
    expect(transferMeta(tr({ state: "error", error: "local_io_error" }), 0)).toBe("Erro ao acessar a pasta local.");
    expect(transferMeta(tr({ state: "queued" }), 0)).toBe("na fila");
    expect(transferMeta(tr({ state: "done" }), 0)).toBe("concluído");
    expect(barWidth(tr({ state: "done", bytes: 0, total: 0 }))).toBe(100);
    expect(barWidth(tr({ state: "canceled", bytes: 1, total: 4 }))).toBe(25);
    expect(transferTitle(tr({ direction: "download", kind: "dir", name: "logs" }))).toBe("↓ 📁 logs");
    expect(transferTitle(tr({ direction: "upload", name: "a.txt" }))).toBe("↑ a.txt");
  });

  it("placeholder replaces a row of its id or joins the end", () => {
    const a = tr({ transfer_id: "t-a", state: "running" });
    const b = tr({ transfer_id: "t-b" });
    const fresh = placeholder("t-a", "upload", "file", "n");
    expect(fresh).toEqual({ transfer_id: "t-a", direction: "upload", kind: "file", name: "n", bytes: 0, total: 0, state: "queued", error: "", local_path: "", remote_path: "" });
    expect(withTransfer([a, b], fresh)).toEqual([fresh, b]);
    expect(withTransfer([b], fresh)).toEqual([b, fresh]);
  });
});

describe("applyPoll", () => {
  const empty: PollState = { transfers: [], speeds: {}, samples: {}, dismissed: new Set() };

  it("speed from the previous sample, samples replaced", () => {
    const prev: PollState = { ...empty, samples: { "t-1": { bytes: 1000, time: 1000, state: "running" } } };
    const r = applyPoll(prev, [tr({ state: "running", bytes: 3000, total: 9000 })], 1500);
    expect(r.speeds).toEqual({ "t-1": 4000 });
    expect(r.samples["t-1"]).toEqual({ bytes: 3000, time: 1500, state: "running" });
    expect(r.refresh).toBe(false);
    // No earlier sample, or one not older: no speed.
    expect(applyPoll(empty, [tr({ state: "running", bytes: 10 })], 5).speeds).toEqual({});
    expect(applyPoll({ ...empty, samples: { "t-1": { bytes: 0, time: 5, state: "running" } } }, [tr({ state: "running", bytes: 10 })], 5).speeds).toEqual({});
  });

  it.each([
    ["upload", "running", "done", true],
    ["upload", "queued", "done", true],
    ["upload", "done", "done", false],
    ["upload", undefined, "done", false],
    ["download", "running", "done", false],
    ["upload", "running", "error", false],
  ] as const)("%s from %s to %s refreshes: %s", (direction, before, now, want) => {
    const prev: PollState = before ? { ...empty, samples: { "t-1": { bytes: 0, time: 0, state: before } } } : empty;
    expect(applyPoll(prev, [tr({ direction, state: now })], 10).refresh).toBe(want);
  });

  it("dismissed rows stay out and are forgotten once the backend drops them", () => {
    const prev: PollState = { ...empty, dismissed: new Set(["t-1", "t-gone"]) };
    const r = applyPoll(prev, [tr({ state: "done" }), tr({ transfer_id: "t-2", state: "queued" })], 10);
    expect(r.transfers.map((t) => t.transfer_id)).toEqual(["t-2"]);
    expect([...r.dismissed]).toEqual(["t-1"]);
  });
});
