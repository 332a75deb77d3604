// What the desktop program's tests and benchmarks share: the program and the X paint probe, waiting
// for a quiet screen, polling, and a signed-in home that reopens one tab on sshd.
import fs from "node:fs";
import path from "node:path";
import { spawn, spawnSync } from "node:child_process";
import readline from "node:readline";
import { BUILD, launchBrowser, openPage, startSidecar, startStaticServer } from "./lib.mjs";
import { signIn } from "./term_lib.mjs";

export const PROGRAM = path.join(BUILD, "quorvane");
export const PROBE = path.join(BUILD, "qv-xpaint-probe");
// The whole virtual screen (startDisplay); outside the window it stays black.
export const SCREEN = ["0", "0", "1400", "900"];

/** Runs the paint probe on the test display: its exit status, its output lines parsed, its errors. */
export function probe(env, ...args) {
  const r = spawnSync(PROBE, args, { env: { ...process.env, ...env }, encoding: "utf8", timeout: 300000 });
  const lines = r.stdout.trim().split("\n").filter(Boolean).map((l) => JSON.parse(l));
  return { status: r.status, lines, stderr: r.stderr };
}

/** Waits until the region has not changed for a second (a minute at most); the picture's hash. */
export function settle(env, what, region = SCREEN) {
  const r = probe(env, "settle", ...region, "1000", "60000");
  if (r.status !== 0) throw new Error(`the screen never went quiet (${what}): ${r.stderr}`);
  return r.lines[0].hash;
}

/**
 * For each crop ("WxH+X+Y") of one fresh screenshot of the display, how many of its pixels are within
 * a few percent of `color` ("#rrggbb"); zeros when no screenshot could be taken.
 */
export function colorAreas(env, color, ...crops) {
  const png = path.join(env.HOME, "screen.png");
  if (spawnSync("import", ["-window", "root", png], { env: { ...process.env, ...env } }).status !== 0) return crops.map(() => 0);
  return crops.map((crop) => {
    const r = spawnSync("convert", [
      png, "-crop", crop, "+repage",
      "-fuzz", "6%", "-fill", "white", "-opaque", color,
      "-fuzz", "0%", "-fill", "black", "+opaque", "white",
      "-format", "%[fx:round(mean*w*h)]", "info:",
    ]);
    return Number(String(r.stdout).trim()) || 0;
  });
}

/**
 * Waits until the screen is quiet and shows what `shown()` looks for (a minute at most); the quiet
 * picture's hash. A quiet screen alone is not the one meant: a loaded machine keeps the frame
 * before it (the workspace before the saved tabs come back, a spinner not redrawn) for over a second.
 */
export async function settleOn(env, what, shown) {
  const end = Date.now() + 60000;
  for (;;) {
    await until(shown, Math.max(0, end - Date.now()), what);
    const hash = settle(env, what);
    if (shown()) return hash;
  }
}

/** Asks `fn` (which may answer a promise) every `stepMs` until it answers something true; that answer. */
export async function until(fn, ms, what, stepMs = 100) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

/**
 * Waits until the signed-in page of a backend whose home is `home` has saved its own layout (the
 * workspace's tabs, none yet): it does so once, when its restore step ends, and again only when its
 * tabs change. A layout set for the program before that would be overwritten by the page's empty one
 * whenever the restore step ends later (a loaded machine).
 */
export async function pageLayoutSaved(home) {
  await until(() => fs.existsSync(path.join(home, ".quorvane", "gui_session.json")), 60000, "the page's own layout saved");
}

/**
 * The signed-in user's data in env.HOME before the program runs, through a backend of its own: the
 * sshd host in the vault (with the test user's password when `withPassword`), a saved layout with one
 * tab on that host (the program reopens it after the sign-in) and a steady cursor and caret (a
 * blinking one would change the pixels by itself). Answers the page's problems meanwhile.
 */
export async function prepareSshHome(env, cloud, sshd, { email, password, withPassword = false }) {
  const sc = await startSidecar({ home: env.HOME, apiBaseUrl: cloud.baseUrl, env });
  const site = await startStaticServer();
  const ctx = await launchBrowser();
  let problems;
  try {
    const page = await openPage(ctx, site.url, { port: sc.port, token: sc.token });
    await signIn(page, email, password);
    await pageLayoutSaved(env.HOME);
    await page.evaluate(
      async ({ port, user, pass }) => {
        const identity = pass ? { username: user, password: pass } : { username: user };
        const host = await window.__qvCall("vault.create_host", { label: "sshd", address: "127.0.0.1", port, identity });
        await window.__qvCall("settings.set", { prefs: { appearance: { cursor_blink: false } } });
        await window.__qvCall("settings.session_set", { session: { tabs: [{ root: { kind: "leaf", host_id: host.id } }], active: 0 } });
      },
      { port: sshd.port, user: sshd.user, pass: withPassword ? sshd.password : null },
    );
    problems = page.problems;
  } finally {
    await ctx.close();
    await sc.stop();
  }
  fs.mkdirSync(path.join(env.XDG_CONFIG_HOME, "gtk-3.0"), { recursive: true });
  fs.writeFileSync(path.join(env.XDG_CONFIG_HOME, "gtk-3.0", "settings.ini"), "[Settings]\ngtk-cursor-blink = false\n");
  return problems;
}

/**
 * A test build of the program (`program` with `args`, which name --test-eval-stdin) started from
 * env.HOME, with page scripts sent through its standard input: `evaluate` answers the script's value
 * parsed from JSON (a promise's value is not awaited).
 */
export function startPageProgram(program, args, env) {
  const proc = spawn(program, args, { cwd: env.HOME, env: { ...process.env, ...env }, stdio: ["pipe", "pipe", "ignore"] });
  const waiting = new Map();
  let sent = 0;
  readline.createInterface({ input: proc.stdout }).on("line", (line) => {
    const m = /^QV-EVAL (\d+) (.*)$/.exec(line);
    if (!m) return;
    const w = waiting.get(Number(m[1]));
    waiting.delete(Number(m[1]));
    w?.(m[2]);
  });
  const evaluate = (expr) => {
    const n = ++sent;
    const got = new Promise((resolve, reject) => {
      waiting.set(n, (text) => (text.startsWith("!") ? reject(new Error(text.slice(1))) : resolve(JSON.parse(text))));
      setTimeout(() => reject(new Error(`no answer to ${expr}`)), 10000);
    });
    proc.stdin.write(`${expr.replace(/\n/g, " ")}\n`);
    return got;
  };
  const exited = new Promise((r) => proc.once("exit", r));
  return {
    proc,
    evaluate,
    stop: async () => {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill("SIGTERM");
      await exited;
    },
  };
}
