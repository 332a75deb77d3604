// Benchmark: key to pixels in the desktop program under a virtual display. qv-xpaint-probe sends
// each key through XTest and grabs the cursor's line until a pixel changes; measured in a terminal
// to a loopback sshd and in a local shell, beside a reference in the same run: the sign-in card's
// e-mail field of the same webview (WebKit's own key-to-paint, with no terminal behind it).
// Run by bench_desktop_keys.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import {
  ARTIFACTS,
  cleanupAll,
  desktopEnv,
  keyboardSignIn,
  startCloudDouble,
  startDisplay,
  tempDir,
  xdo,
} from "../tests/browser/lib.mjs";
import { startSshd } from "../tests/browser/sshd_lib.mjs";
import { PROGRAM, SCREEN, prepareSshHome, probe, settle, until } from "../tests/browser/desktop_lib.mjs";

const EMAIL = "bench@quorvane.test";
const PASSWORD = "bench-senha-123";
const KEYS = Number(process.env.QV_BENCH_KEYS || 300);
// Keys per line: a batch stays on the cursor's line, which the probe finds with the batch's first key.
const BATCH = 50;
const FIELD_BATCH = 24;
const TOP_BAR = ["0", "0", "1200", "40"];
const DRAW_LIMIT_MS = 2000;
// The middle of the terminal, where the host-key question shows (crop geometry for `convert`).
const DIALOG = "440x200+480+320";

/** The spread (0..1) of the screen's pixels inside `crop`: 0 for a plain background. */
function spread(env, crop) {
  const png = path.join(env.HOME, "screen.png");
  if (spawnSync("import", ["-window", "root", png], { env: { ...process.env, ...env } }).status !== 0) return 0;
  const r = spawnSync("convert", [png, "-crop", crop, "-format", "%[fx:standard_deviation]", "info:"]);
  return Number(String(r.stdout).trim()) || 0;
}




/**
 * `n` keys typed into whatever has the keyboard, in batches of `batch` on one line each; `clear`
 * (xdotool key names) empties the line after a batch and `prime` is typed before one (a text field
 * that is no longer empty redraws the form around it too). The first key of a batch finds the line
 * over the whole screen with slow grabs and is left out; the others are the figures (ms).
 */
function keyTimes(env, what, n, batch, clear, prime = []) {
  const out = [];
  let k = 0;
  while (out.length < n) {
    for (const c of prime) xdo(env, "key", c);
    if (prime.length) settle(env, `${what}, primed`);
    const keys = ["slash"];
    for (let i = 0; i < Math.min(batch, n - out.length); i++) keys.push(String.fromCharCode(97 + (k++ % 26)));
    const r = probe(env, "keys", ...SCREEN, String(DRAW_LIMIT_MS), ...keys);
    const missed = r.lines.filter((l) => l.ms === null).map((l) => l.key);
    if (r.status !== 0 || missed.length)
      throw new Error(`${what}: keys ${missed.join(" ")} of ${keys.join(" ")} not drawn within ${DRAW_LIMIT_MS} ms: ${r.stderr}`);
    out.push(...r.lines.slice(1).map((l) => l.ms));
    for (const c of clear) xdo(env, "key", c);
    settle(env, `${what}, the emptied line`);
  }
  return out;
}

/** Waits until the terminal with the keyboard echoes a key (a new tab's shell may still be starting). */
function takesKeys(env, what) {
  for (let i = 0; i < 20; i++) {
    const before = settle(env, what);
    xdo(env, "key", "x");
    if (probe(env, "differ", ...SCREEN, before, "3000").status === 0) {
      xdo(env, "key", "ctrl+u");
      settle(env, what);
      return;
    }
  }
  throw new Error(`${what}: typed keys never showed`);
}

function stats(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return `median ${q(0.5).toFixed(1)} ms, p95 ${q(0.95).toFixed(1)} ms, max ${s.at(-1).toFixed(1)} ms (n=${s.length})`;
}


let sshd = null;
try {
  const cloud = await startCloudDouble();
  await cloud.account({ email: EMAIL, password: PASSWORD });
  sshd = await startSshd();
  const display = await startDisplay();
  const env = desktopEnv(display, tempDir("qv-bench-keys-"), cloud.baseUrl);
  await prepareSshHome(env, cloud, sshd, { email: EMAIL, password: PASSWORD, withPassword: true });
  const prog = spawn(PROGRAM, [], { env: { ...process.env, ...env }, stdio: "ignore" });
  try {
    settle(env, "sign-in card");
    const noTopBar = settle(env, "sign-in card", TOP_BAR);
    // Reference: the e-mail field (a click gives the window the keyboard).
    xdo(env, "mousemove", "600", "362", "click", "1");
    settle(env, "focused e-mail field");
    const field = keyTimes(env, "e-mail field", KEYS, FIELD_BATCH, ["ctrl+a", "BackSpace"], ["x"]);
    keyboardSignIn(env, EMAIL, PASSWORD);
    if (probe(env, "differ", ...TOP_BAR, noTopBar, "60000").status !== 0) throw new Error("no top bar after the sign-in");
    // The saved tab connects to sshd and asks about its unknown key ("Confiar e conectar" focused).
    await until(() => spread(env, DIALOG) > 0.05, 60000, "the host-key question");
    settle(env, "host-key prompt");
    xdo(env, "key", "Return");
    takesKeys(env, "the shell's prompt");
    const ssh = keyTimes(env, "ssh terminal", KEYS, BATCH, ["ctrl+u"]);
    xdo(env, "key", "ctrl+shift+t");
    takesKeys(env, "local terminal");
    const local = keyTimes(env, "local terminal", KEYS, BATCH, ["ctrl+u"]);
    console.log(`desktop key to pixels, terminal over sshd: ${stats(ssh)}`);
    console.log(`desktop key to pixels, local terminal:     ${stats(local)}`);
    console.log(`reference, the sign-in card's text field:  ${stats(field)}`);
  } catch (e) {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    spawnSync("import", ["-window", "root", path.join(ARTIFACTS, "bench-desktop-keys-failed.png")], { env: { ...process.env, ...env } });
    throw e;
  } finally {
    prog.kill("SIGTERM");
    await new Promise((r) => (prog.exitCode !== null ? r() : prog.once("exit", r)));
    display.stop();
  }
} finally {
  await sshd?.stop();
  await cleanupAll();
}
