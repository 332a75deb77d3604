// Benchmark: memory of the desktop program, its web processes and the backend, as PSS (shared pages
// split between the processes that map them, from /proc/PID/smaps_rollup) beside RSS (which counts a
// shared library once per process) and private memory (which no other process shares) with, of it,
// the dirty part: the program's own written pages (heaps, the script engine's). The clean rest is
// library code that only this program touched, which turns shared whenever another program using the
// same libraries runs on the machine, so it moves by tens of MB between runs on a busy machine; the
// dirty part does not. Measured idle on the sign-in card, signed in with no tab and with ten local
// terminal tabs, beside the same program showing a minimal test page, all in one run.
// Drives the real window under a virtual display with the keyboard. Run by bench_shell_memory.
// With QV_BENCH_SOAK_MINUTES set (`make bench-soak`), a use run instead: the test build of the program
// (the same page, which answers page scripts) signed in, round after round opening terminal tabs,
// typing a command with a long output into each, visiting every management view and closing the tabs;
// its memory printed at the start and every QV_BENCH_SOAK_EVERY_MINUTES (ten by default).
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { startPageProgram, until as untilTrue } from "../tests/browser/desktop_lib.mjs";
import {
  BUILD,
  cleanupAll,
  desktopEnv,
  keyboardSignIn,
  startCloudDouble,
  startDisplay,
  tempDir,
  xdo,
} from "../tests/browser/lib.mjs";

const EMAIL = "bench@quorvane.test";
const PASSWORD = "bench-senha-123";
const SETTLE_MS = Number(process.env.QV_BENCH_SETTLE_MS || 6000);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** The kB figures of /proc/PID/smaps_rollup named in `fields`, summed; 0 for a process gone meanwhile. */
function rollup(pid, ...fields) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    return fields.reduce((sum, f) => sum + Number(text.match(new RegExp(`^${f}:\\s+(\\d+) kB`, "m"))?.[1] ?? 0), 0);
  } catch {
    return 0;
  }
}

/**
 * The process tree under `root`, grouped: the desktop program itself, its web processes (WebKit's
 * web and network processes), the backend, and the shells of the terminals (the backend's children,
 * which are the user's programs, not ours). Each group's PSS, RSS, private and private dirty memory in kB.
 */
function treeMemory(root) {
  const rows = String(spawnSync("ps", ["-eo", "pid=,ppid=,args="]).stdout)
    .trim()
    .split("\n")
    .map((l) => {
      const [p, pp, ...args] = l.trim().split(/\s+/);
      return { pid: Number(p), ppid: Number(pp), args: args.join(" ") };
    });
  const byPid = new Map(rows.map((r) => [r.pid, r]));
  const groups = { desktop: [], web: [], backend: [], shells: [] };
  for (const r of rows) {
    const chain = [];
    for (let q = r.pid; q && byPid.has(q); q = byPid.get(q).ppid) {
      chain.push(byPid.get(q));
      if (q === root) break;
    }
    if (chain.at(-1)?.pid !== root) continue;
    if (r.pid === root) groups.desktop.push(r.pid);
    else if (r.args.includes("quorvane-sidecar")) groups.backend.push(r.pid);
    else if (chain.some((c) => c.args.includes("quorvane-sidecar"))) groups.shells.push(r.pid);
    else groups.web.push(r.pid);
  }
  const out = {};
  for (const [k, pids] of Object.entries(groups))
    out[k] = {
      n: pids.length,
      pss: pids.reduce((s, p) => s + rollup(p, "Pss"), 0),
      rss: pids.reduce((s, p) => s + rollup(p, "Rss"), 0),
      own: pids.reduce((s, p) => s + rollup(p, "Private_Clean", "Private_Dirty"), 0),
      dirty: pids.reduce((s, p) => s + rollup(p, "Private_Dirty"), 0),
    };
  out.program = ["desktop", "web", "backend"].reduce(
    (a, k) => ({ pss: a.pss + out[k].pss, rss: a.rss + out[k].rss, own: a.own + out[k].own, dirty: a.dirty + out[k].dirty }),
    { pss: 0, rss: 0, own: 0, dirty: 0 },
  );
  return out;
}

const mb = (kB) => (kB / 1024).toFixed(1);
function line(label, m) {
  const part = (k) => `${k} ${mb(m[k].pss)}/${mb(m[k].rss)}${m[k].n > 1 ? ` (${m[k].n})` : ""}`;
  return (
    `${label.padEnd(46)} PSS ${mb(m.program.pss).padStart(6)} MB, RSS ${mb(m.program.rss).padStart(6)} MB, private ${mb(m.program.own).padStart(6)} MB (dirty ${mb(m.program.dirty).padStart(6)})` +
    `  [PSS/RSS MB: ${["desktop", "web", "backend"].map(part).join(", ")}; shells ${mb(m.shells.pss)}/${mb(m.shells.rss)} (${m.shells.n}) not counted]`
  );
}

/** Polls `fn` every 200 ms until it holds; false after `ms`. */
async function until(fn, ms) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(200)) if (await fn()) return true;
  return false;
}

/** Starts `argv` with a fresh home on the display; runs `drive(env, pid)`, measures, stops it. */
async function measure(display, cloud, argv, drive) {
  const home = tempDir("qv-bench-home-");
  const env = desktopEnv(display, home, cloud.baseUrl);
  fs.mkdirSync(path.join(env.XDG_CONFIG_HOME, "gtk-3.0"), { recursive: true });
  const prog = spawn(argv[0], argv.slice(1), { env: { ...process.env, ...env }, stdio: "ignore" });
  try {
    const backend = await until(() => treeMemory(prog.pid).backend.n > 0, 20000);
    if (!backend) throw new Error(`${argv[0]}: the backend never started`);
    await sleep(SETTLE_MS);
    await drive(env, prog.pid);
    await sleep(SETTLE_MS);
    return treeMemory(prog.pid);
  } finally {
    prog.kill("SIGTERM");
    await new Promise((r) => (prog.exitCode !== null ? r() : prog.once("exit", r)));
  }
}

/** Signs in with the keyboard and opens `tabs` local terminal tabs, each waited for. */
function signedIn(cloud, tabs) {
  return async (env, pid) => {
    const logins = async () => (await cloud.requests()).filter((r) => r.path.includes("/login/")).length;
    const before = await logins();
    keyboardSignIn(env, EMAIL, PASSWORD);
    if (!(await until(async () => (await logins()) > before, 30000))) throw new Error("the sign-in never reached the cloud double");
    await sleep(3000);
    for (let i = 0; i < tabs; i++) {
      let opened = false;
      for (let attempt = 0; attempt < 3 && !opened; attempt++) {
        xdo(env, "key", "ctrl+shift+t");
        opened = await until(() => treeMemory(pid).shells.n > i, 5000);
      }
      if (!opened) throw new Error(`terminal tab ${i + 1} did not open`);
    }
  };
}

const SOAK_MINUTES = Number(process.env.QV_BENCH_SOAK_MINUTES || 0);
const SOAK_EVERY_MS = Number(process.env.QV_BENCH_SOAK_EVERY_MINUTES || 10) * 60000;
/** Terminal tabs opened in each round of the use run. */
const SOAK_TABS = 5;
/** What each tab runs: more lines than the scrollback holds after a few rounds. */
const SOAK_COMMAND = "seq 1 3000; ls -la /usr/bin | tail -n 200";

/** The use run: rounds of tabs, typing, views and closing for SOAK_MINUTES, memory at each interval. */
async function soak(display, cloud) {
  const env = desktopEnv(display, tempDir("qv-bench-soak-"), cloud.baseUrl);
  fs.mkdirSync(path.join(env.XDG_CONFIG_HOME, "gtk-3.0"), { recursive: true });
  const p = startPageProgram(path.join(BUILD, "quorvane-pagetest"), ["--test-eval-stdin"], env);
  const pid = p.proc.pid;
  const count = (sel) => p.evaluate(`document.querySelectorAll(${JSON.stringify(sel)}).length`);
  const click = (sel, i = 0) => p.evaluate(`(() => { const e = document.querySelectorAll(${JSON.stringify(sel)})[${i}]; e?.click(); return !!e; })()`);
  const openTab = () => p.evaluate(`(() => { const b = [...document.querySelectorAll(".topbar button")].find((e) => e.textContent.trim() === "+ Terminal local"); b?.click(); return !!b; })()`);
  const VIEWS = ".sidebar .item:not(.qa-entry)";
  try {
    await untilTrue(async () => (await p.evaluate("document.body.innerText").catch(() => "")).includes("Entre com sua conta"), 60000, "the sign-in card");
    keyboardSignIn(env, EMAIL, PASSWORD);
    await untilTrue(() => count(".topbar").catch(() => 0), 30000, "the main frame");
    await sleep(SETTLE_MS);
    const t0 = Date.now();
    let next = t0;
    let rounds = 0;
    const report = () => {
      const min = ((Date.now() - t0) / 60000).toFixed(1);
      console.log(line(`use run, minute ${min} (${rounds} rounds)`, treeMemory(pid)));
    };
    while (Date.now() - t0 < SOAK_MINUTES * 60000) {
      if (Date.now() >= next) {
        report();
        next += SOAK_EVERY_MS;
      }
      for (let i = 0; i < SOAK_TABS; i++) {
        await openTab();
        await untilTrue(async () => (await count('.term-pane[data-state="connected"]')) > i, 20000, `terminal tab ${i + 1}`);
        await sleep(300);
        xdo(env, "type", "--delay", "5", SOAK_COMMAND);
        xdo(env, "key", "Return");
        await sleep(500);
      }
      for (let v = (await count(VIEWS)) - 1; v >= 0; v--) {
        await click(VIEWS, v);
        await sleep(400);
      }
      while ((await count(".tab-close")) > 0) {
        await click(".tab-close");
        await sleep(200);
      }
      await untilTrue(async () => treeMemory(pid).shells.n === 0, 20000, "the shells of the closed tabs to end");
      rounds++;
    }
    await sleep(SETTLE_MS);
    report();
  } finally {
    await p.stop();
  }
}

const cloud = await startCloudDouble();
await cloud.account({ email: EMAIL, password: PASSWORD });
const display = await startDisplay();
try {
  if (SOAK_MINUTES > 0) await soak(display, cloud);
  else await snapshots(display, cloud);
} finally {
  display.stop();
  await cleanupAll();
}

/** Idle, signed in, ten tabs, and the minimal page, each in a fresh program. */
async function snapshots(display, cloud) {
  const app = [path.join(BUILD, "quorvane")];
  const idle = await measure(display, cloud, app, async () => undefined);
  const none = await measure(display, cloud, app, signedIn(cloud, 0));
  const ten = await measure(display, cloud, app, signedIn(cloud, 10));
  if (ten.shells.n !== 10) throw new Error(`ten terminal tabs asked for, ${ten.shells.n} shells running`);
  const ref = await measure(display, cloud, [path.join(BUILD, "quorvane-test"), "--test-start", "/index.html"], async () => undefined);
  console.log(line("desktop program, sign-in card, idle", idle));
  console.log(line("desktop program, signed in, no tab", none));
  console.log(line("desktop program, signed in, ten terminal tabs", ten));
  console.log(line("reference: same program, minimal page", ref));
}
