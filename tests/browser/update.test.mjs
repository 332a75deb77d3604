// The update banner and the settings view's update check inside the desktop program (the real page
// in the test build, under a virtual display) against the update-server double: no update shows
// nothing; an update shows the banner, installs and restarts into the new version; a bad signature
// installs nothing and the settings view shows its failure text. The test reads the page through
// the test build's script seam and clicks with the pointer.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { after, describe, it } from "node:test";
import { ARTIFACTS, BUILD, ROOT, cleanupAll, desktopEnv, startCloudDouble, startDisplay, tempDir, xdo } from "./lib.mjs";
import { startPageProgram } from "./desktop_lib.mjs";

const PROGRAM = path.join(BUILD, "quorvane-pagetest");
const SIDECAR = path.join(BUILD, "resources", "sidecar", "quorvane-sidecar");
const EMAIL = "ulisses@quorvane.test";
const PASSWORD = "ulisses-senha-123";
const NOTES = "Novidades da versão: " + "n".repeat(150);
after(cleanupAll);

const sh = (cmd, args, opts = {}) => {
  const r = spawnSync(cmd, args, opts);
  assert.equal(r.status, 0, `${cmd} ${args.join(" ")}: ${r.stderr}`);
  return r;
};

/** A minisign key pair in dir. */
function makeKeys(dir, name) {
  const k = { pub: path.join(dir, `${name}.pub`), sec: path.join(dir, `${name}.key`) };
  sh("minisign", ["-G", "-W", "-f", "-p", k.pub, "-s", k.sec]);
  return k;
}

/** The signature file of `file` made with `keys`, as Base64 (what the update server hands out). */
function signature(keys, file) {
  const sig = `${file}.minisig`;
  sh("minisign", ["-S", "-s", keys.sec, "-x", sig, "-t", "timestamp:1 file:update.tar.gz", "-m", file]);
  return fs.readFileSync(sig).toString("base64");
}

/** The update-server double with its configuration file; `offer` changes what it answers. */
async function startUpdateServer(dir) {
  const cfg = path.join(dir, "update-server.json");
  const log = path.join(dir, "update-server.log");
  const set = (update, files = {}) => fs.writeFileSync(cfg, JSON.stringify({ update, files, log }));
  set(null);
  const proc = spawn("python3", [path.join(ROOT, "tests", "doubles", "update_server.py"), cfg], { stdio: ["ignore", "pipe", "ignore"] });
  const port = await new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: proc.stdout });
    rl.once("line", (l) => resolve(Number(l.split(" ")[1])));
    proc.once("exit", () => reject(new Error("update server ended")));
  });
  const base = `http://127.0.0.1:${port}`;
  return {
    base,
    set,
    requests: () => (fs.existsSync(log) ? fs.readFileSync(log, "utf8").trim().split("\n").filter(Boolean).map((l) => JSON.parse(l).path) : []),
    stop: () => proc.kill("SIGKILL"),
  };
}

/** An installed copy of the program (the real page, test seams) beside the real backend. */
function install(dir) {
  const app = path.join(dir, "app");
  fs.mkdirSync(path.join(app, "resources", "sidecar"), { recursive: true });
  fs.copyFileSync(PROGRAM, path.join(app, "quorvane"));
  fs.copyFileSync(SIDECAR, path.join(app, "resources", "sidecar", "quorvane-sidecar"));
  fs.chmodSync(path.join(app, "quorvane"), 0o755);
  fs.chmodSync(path.join(app, "resources", "sidecar", "quorvane-sidecar"), 0o755);
  return app;
}

/** The installed files and their contents, for comparing before and after. */
function installed(app) {
  const out = {};
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else out[path.relative(app, p)] = fs.readFileSync(p).toString("base64");
    }
  };
  walk(app);
  return out;
}

/** An update archive holding a new program that records its start in $T/new-version. */
function newVersionArchive(dir) {
  const stage = path.join(dir, "stage");
  fs.mkdirSync(path.join(stage, "resources", "sidecar"), { recursive: true });
  fs.writeFileSync(path.join(stage, "quorvane"), '#!/bin/sh\necho "0.5.54 started" > "$T/new-version"\n', { mode: 0o755 });
  fs.writeFileSync(path.join(stage, "resources", "sidecar", "quorvane-sidecar"), "#!/bin/sh\necho new\n", { mode: 0o755 });
  const archive = path.join(dir, "quorvane.tar.gz");
  sh("tar", ["-czf", archive, "-C", stage, "quorvane", "resources"]);
  return archive;
}

/** The running program, with page scripts sent through its standard input. */
const startProgram = (app, args, env) => startPageProgram(path.join(app, "quorvane"), [...args, "--test-eval-stdin"], env);

async function until(fn, ms, what) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = String(e);
    }
    if (Date.now() > end) assert.fail(`timed out: ${what} (last: ${JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

/** The page's visible text with its white space folded. */
const bodyText = async (p) => (await p.evaluate("document.body.innerText")).replace(/\s+/g, " ");

/** A page expression for the first shown element matching `selector` whose text is `text`. */
const shown = (selector, text, scope = "document") =>
  `[...${scope}.querySelectorAll(${JSON.stringify(selector)})].find((x) => x.innerText.trim() === ${JSON.stringify(text)} && x.offsetParent)`;

/** Clicks, with the pointer, the centre of the element the page expression `find` gives. */
async function clickAt(p, env, find, what) {
  const rect = await until(
    () => p.evaluate(`(() => { const b = ${find}; if (!b) return null; const r = b.getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; })()`),
    15000,
    what,
  );
  xdo(env, "mousemove", String(rect[0]), String(rect[1]), "click", "1");
}

const clickButton = (p, env, name, scope) => clickAt(p, env, shown("button, [role=tab]", name, scope), `the button ${name}`);

function shot(env, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  spawnSync("import", ["-window", "root", path.join(ARTIFACTS, `${name}.png`)], { env: { ...process.env, ...env } });
}

/** Signs in with the keyboard once the sign-in card shows, and waits for the main frame. */
async function signIn(p, env) {
  await until(async () => (await bodyText(p)).includes("Entre com sua conta quorvane"), 60000, "the sign-in card");
  const at = await p.evaluate(`(() => { const r = document.querySelector("input[type=email], input").getBoundingClientRect(); return [Math.round(r.x + 20), Math.round(r.y + r.height / 2)]; })()`);
  xdo(env, "mousemove", String(at[0]), String(at[1]), "click", "1");
  xdo(env, "type", "--delay", "20", EMAIL);
  xdo(env, "key", "Tab");
  xdo(env, "type", "--delay", "20", PASSWORD);
  xdo(env, "key", "Return");
  await until(
    () => p.evaluate(`!!document.querySelector(".topbar") && document.querySelector(".topbar").innerText.includes(${JSON.stringify(EMAIL)})`),
    30000,
    "the main frame",
  );
}

/** Everything one run needs: display, cloud double, update server, keys and an installed program. */
async function setUp(name) {
  const dir = tempDir(`qv-update-${name}-`);
  const home = path.join(dir, "home");
  fs.mkdirSync(home);
  const cloud = await startCloudDouble();
  await cloud.account({ email: EMAIL, password: PASSWORD });
  const display = await startDisplay();
  const server = await startUpdateServer(dir);
  const keys = makeKeys(dir, "update");
  const app = install(dir);
  const env = { ...desktopEnv(display, home, cloud.baseUrl), T: dir };
  const args = ["--test-update-host", server.base, "--test-update-pubkey", fs.readFileSync(keys.pub).toString("base64")];
  return { dir, app, env, server, keys, display, args, cleanup: () => (server.stop(), display.stop()) };
}

const bannerText = (p) => p.evaluate(`(() => { const b = document.querySelector(".update-banner"); return b ? b.innerText : null; })()`);

describe("update banner in the desktop program", { skip: !fs.existsSync(PROGRAM) && `not built: ${PROGRAM}` }, () => {
  it("no update: the check runs once and nothing shows", async () => {
    const s = await setUp("none");
    const p = startProgram(s.app, s.args, s.env);
    try {
      await signIn(p, s.env);
      await until(() => s.server.requests().some((r) => r.startsWith("/api/update/linux/")), 20000, "the check");
      assert.match(s.server.requests()[0], /^\/api\/update\/linux\/[a-z0-9_]+\/0\.5\.53$/);
      // Well past the check's answer: no banner and no error text.
      await new Promise((r) => setTimeout(r, 2000));
      assert.equal(await bannerText(p), null);
      assert.ok(!(await bodyText(p)).includes("Falha"), "no failure text");
      assert.equal(s.server.requests().length, 1, "one check per sign-in");
      shot(s.env, "update-none");
    } finally {
      await p.stop();
      s.cleanup();
    }
  });

  it("an update shows the banner, installs and restarts into the new version", async () => {
    const s = await setUp("good");
    const archive = newVersionArchive(s.dir);
    s.server.set(
      { version: "0.5.54", notes: NOTES, pub_date: "2026-12-01T00:00:00Z", url: `${s.server.base}/download/quorvane.tar.gz`, signature: signature(s.keys, archive) },
      { "/download/quorvane.tar.gz": archive },
    );
    const p = startProgram(s.app, s.args, s.env);
    try {
      await signIn(p, s.env);
      const text = await until(() => bannerText(p), 20000, "the banner");
      assert.equal(text.replace(/\s+/g, " ").trim(), `Quorvane 0.5.54 disponível — ${NOTES.slice(0, 100)} Atualizar agora Depois`);
      shot(s.env, "update-banner");
      await clickButton(p, s.env, "Atualizar agora", 'document.querySelector(".update-banner")');
      await until(async () => (await bannerText(p))?.includes("Reiniciar agora"), 30000, "the installed update");
      shot(s.env, "update-ready");
      assert.ok(s.server.requests().includes("/download/quorvane.tar.gz"));
      assert.equal(fs.readFileSync(path.join(s.app, "resources", "sidecar", "quorvane-sidecar"), "utf8"), "#!/bin/sh\necho new\n");
      await clickButton(p, s.env, "Reiniciar agora", 'document.querySelector(".update-banner")');
      const started = path.join(s.dir, "new-version");
      await until(() => fs.existsSync(started) && fs.readFileSync(started, "utf8").endsWith("\n"), 30000, "the new version's start");
      assert.equal(fs.readFileSync(started, "utf8"), "0.5.54 started\n");
      await until(() => p.proc.exitCode !== null || p.proc.signalCode !== null, 20000, "the old program's end");
    } finally {
      await p.stop();
      s.cleanup();
    }
  });

  it("a bad signature installs nothing: the banner returns to its buttons and the settings view shows the failure", async () => {
    const s = await setUp("bad");
    const archive = newVersionArchive(s.dir);
    const other = makeKeys(s.dir, "other");
    s.server.set(
      { version: "0.5.54", notes: "Novidades", url: `${s.server.base}/download/quorvane.tar.gz`, signature: signature(other, archive) },
      { "/download/quorvane.tar.gz": archive },
    );
    const before = installed(s.app);
    const p = startProgram(s.app, s.args, s.env);
    try {
      await signIn(p, s.env);
      const offered = await until(() => bannerText(p), 20000, "the banner");
      // The banner takes a row of its own: the top bar below it stays whole and takes its own clicks.
      const [bannerBottom, topbarTop] = await p.evaluate(
        `[".update-banner", ".topbar"].map((s, i) => { const r = document.querySelector(s).getBoundingClientRect(); return i ? r.top : r.bottom; })`,
      );
      assert.ok(topbarTop >= bannerBottom - 0.5, `the top bar starts at ${topbarTop}, under the banner's ${bannerBottom}`);
      const chatOn = () => p.evaluate(`[...document.querySelectorAll(".topbar button")].some((b) => b.classList.contains("chat-on"))`);
      await clickButton(p, s.env, "💬 Chat", 'document.querySelector(".topbar")');
      await until(chatOn, 10000, "the chat button pressed");
      assert.equal(await bannerText(p), offered, "the click went to the top bar, not to the banner");
      shot(s.env, "update-banner-row");
      await clickButton(p, s.env, "💬 Chat", 'document.querySelector(".topbar")');
      await until(async () => !(await chatOn()), 10000, "the chat button released");
      await clickButton(p, s.env, "Atualizar agora", 'document.querySelector(".update-banner")');
      await until(() => s.server.requests().includes("/download/quorvane.tar.gz"), 20000, "the download");
      // Back to the two buttons, without a message.
      await until(async () => (await bannerText(p)) === offered, 20000, "the banner's buttons again");
      assert.deepEqual(installed(s.app), before);

      // The same update by hand in the settings view's App tab.
      await clickAt(p, s.env, '[...document.querySelectorAll(".sidebar > .item")].find((x) => x.innerText.includes("Settings"))', "the Settings item");
      await clickButton(p, s.env, "App");
      await until(async () => (await bodyText(p)).includes("Quorvane instalado 0.5.53"), 10000, "the installed version");
      await clickButton(p, s.env, "Verificar");
      await until(async () => (await bodyText(p)).includes("Versão 0.5.54 pronta para instalar."), 20000, "the offer");
      assert.ok((await bodyText(p)).includes("Nova versão disponível 0.5.54"));
      await clickButton(p, s.env, "Instalar 0.5.54");
      const failure = "Falha na atualização: the update's signature was refused: the signature was made with another key";
      await until(async () => (await bodyText(p)).includes(failure), 20000, "the failure text");
      assert.ok((await bodyText(p)).includes("Instalar 0.5.54"), "the install is offered again");
      shot(s.env, "update-bad-signature");
      assert.deepEqual(installed(s.app), before);
      assert.equal(fs.existsSync(path.join(s.dir, "new-version")), false);
      assert.equal(p.proc.exitCode, null, "the program runs on");
    } finally {
      await p.stop();
      s.cleanup();
    }
  });
});
