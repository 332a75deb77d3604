// Benchmark: resident memory of the desktop program (with its web processes and the backend) after
// signing in and opening ten local terminal tabs, beside the same program signed in with none, in
// the same run. Drives the real window under a virtual display with the keyboard.
import { spawn, spawnSync } from "node:child_process";
import path from "node:path";
import { BUILD, cleanupAll, startCloudDouble, startDisplay, tempDir } from "../tests/browser/lib.mjs";

const PROGRAM = path.join(BUILD, "quorvane");
const EMAIL = "bench@quorvane.test";
const PASSWORD = "bench-senha-123";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));


/** Total resident kB of pid and all its descendants. */
function treeRss(pid) {
  const out = String(spawnSync("ps", ["-eo", "pid=,ppid=,rss="]).stdout);
  const rows = out.trim().split("\n").map((l) => l.trim().split(/\s+/).map(Number));
  const parent = new Map(rows.map(([p, pp]) => [p, pp]));
  let total = 0;
  for (const [p, , rss] of rows) {
    for (let q = p; q; q = parent.get(q)) {
      if (q === pid) {
        total += rss;
        break;
      }
    }
  }
  return total;
}

async function measure(cloud, display, tabs) {
  const home = tempDir("qv-bench-home-");
  const env = {
    ...process.env,
    ...display.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, ".local/share"),
    XDG_CACHE_HOME: path.join(home, ".cache"),
    XDG_CONFIG_HOME: path.join(home, ".config"),
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(home, "no-bus")}`,
    QUORVANE_API_BASE_URL: cloud.baseUrl,
  };
  const xdo = (...args) => spawnSync("xdotool", args, { env });
  const prog = spawn(PROGRAM, [], { env, stdio: "ignore" });
  try {
    await sleep(8000);
    // No window manager: a click on the e-mail field gives the window the keyboard.
    xdo("mousemove", "600", "362", "click", "1");
    xdo("type", "--delay", "20", EMAIL);
    xdo("key", "Tab");
    xdo("type", "--delay", "20", PASSWORD);
    xdo("key", "Return");
    await sleep(3000);
    for (let i = 0; i < tabs; i++) {
      xdo("key", "ctrl+shift+t");
      await sleep(700);
    }
    await sleep(5000);
    return treeRss(prog.pid);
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
