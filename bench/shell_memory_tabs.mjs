// Benchmark: resident memory of the desktop program (with its web processes and the backend) after
// signing in and opening ten local terminal tabs, beside the same program signed in with none, in
// the same run. Drives the real window under a virtual display with the keyboard.
import { spawn, spawnSync } from "node:child_process";
import path from "node:path";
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

const PROGRAM = path.join(BUILD, "quorvane");
const EMAIL = "bench@quorvane.test";
const PASSWORD = "bench-senha-123";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Total resident kB of pid and all its descendants, and how many of them are terminal shells. */
function treeRss(pid) {
  const out = String(spawnSync("ps", ["-eo", "pid=,ppid=,rss=,args="]).stdout);
  const rows = out
    .trim()
    .split("\n")
    .map((l) => {
      const [p, pp, rss, ...args] = l.trim().split(/\s+/);
      return { pid: Number(p), ppid: Number(pp), rss: Number(rss), args: args.join(" ") };
    });
  const byPid = new Map(rows.map((r) => [r.pid, r]));
  let total = 0;
  let shells = 0;
  for (const r of rows) {
    for (let q = r.pid; q; q = byPid.get(q)?.ppid) {
      if (q === pid) {
        total += r.rss;
        // A local terminal is a child of the backend.
        if (byPid.get(r.ppid)?.args.includes("quorvane-sidecar")) shells += 1;
        break;
      }
    }
  }
  return { kB: total, shells };
}

/** Polls `fn` every 200 ms until it holds; false after `ms`. */
async function until(fn, ms) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(200)) if (await fn()) return true;
  return false;
}

async function measure(cloud, display, tabs) {
  const home = tempDir("qv-bench-home-");
  const env = desktopEnv(display, home, cloud.baseUrl);
  const logins = async () => (await cloud.requests()).filter((r) => r.path.includes("/login/")).length;
  const before = await logins();
  const prog = spawn(PROGRAM, [], { env: { ...process.env, ...env }, stdio: "ignore" });
  try {
    await sleep(8000);
    keyboardSignIn(env, EMAIL, PASSWORD);
    if (!(await until(async () => (await logins()) > before, 30000))) throw new Error("the sign-in never reached the cloud double");
    await sleep(3000);
    // Each tab's shell is waited for (a key pressed before the frame was ready is pressed again).
    for (let i = 0; i < tabs; i++) {
      let opened = false;
      for (let attempt = 0; attempt < 3 && !opened; attempt++) {
        xdo(env, "key", "ctrl+shift+t");
        opened = await until(() => treeRss(prog.pid).shells > i, 5000);
      }
      if (!opened) throw new Error(`terminal tab ${i + 1} did not open`);
    }
    await sleep(5000);
    const r = treeRss(prog.pid);
    if (r.shells !== tabs) throw new Error(`${tabs} terminal tabs asked for, ${r.shells} shells running`);
    return r.kB;
  } finally {
    prog.kill("SIGTERM");
    await new Promise((r) => (prog.exitCode !== null ? r() : prog.once("exit", r)));
  }
}

const cloud = await startCloudDouble();
await cloud.account({ email: EMAIL, password: PASSWORD });
const display = await startDisplay();
try {
  const none = await measure(cloud, display, 0);
  const ten = await measure(cloud, display, 10);
  console.log(`desktop program signed in, ten terminal tabs: ${ten} kB; same program signed in, no tab: ${none} kB`);
} finally {
  display.stop();
  await cleanupAll();
}
