// The desktop program under a virtual display with the real page, the real backend and the cloud
// API double: sign in with the keyboard, open a local terminal (Ctrl+Shift+T) and check on
// screenshots that the shell's output is drawn without any further input (the renderer that
// WebKitGTK gets draws the current frame, not the one before), with the time it took.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, describe, it } from "node:test";
import { ARTIFACTS, BUILD, cleanupAll, startCloudDouble, startDisplay, tempDir } from "./lib.mjs";

const PROGRAM = path.join(BUILD, "quorvane");
const EMAIL = "dora@quorvane.test";
const PASSWORD = "dora-senha-123";
after(cleanupAll);


/** Mean brightness (0..1) of the window's area on a fresh screenshot saved as `name`. */
function brightness(env, name) {
  const png = path.join(ARTIFACTS, `${name}.png`);
  const shot = spawnSync("import", ["-window", "root", png], { env: { ...process.env, ...env } });
  if (shot.status !== 0) return null;
  const r = spawnSync("convert", [png, "-crop", "1200x750+0+0", "-format", "%[fx:mean] %[fx:standard_deviation]", "info:"]);
  const [mean, sd] = String(r.stdout).trim().split(" ").map(Number);
  return { mean, sd };
}

function xdo(env, ...args) {
  const r = spawnSync("xdotool", args, { env: { ...process.env, ...env } });
  assert.equal(r.status, 0, `xdotool ${args.join(" ")}: ${r.stderr}`);
}

async function until(fn, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) assert.fail(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

describe("desktop program", { skip: !fs.existsSync(PROGRAM) && `${PROGRAM} not built` }, () => {
  it("draws a local terminal's output at once inside WebKitGTK", async () => {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    const cloud = await startCloudDouble();
    await cloud.account({ email: EMAIL, password: PASSWORD });
    const display = await startDisplay();
    const home = tempDir("qv-desktop-home-");
    const env = {
      ...display.env,
      HOME: home,
      XDG_DATA_HOME: path.join(home, ".local/share"),
      XDG_CACHE_HOME: path.join(home, ".cache"),
      XDG_CONFIG_HOME: path.join(home, ".config"),
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(home, "no-bus")}`,
      QUORVANE_API_BASE_URL: cloud.baseUrl,
      QUORVANE_DEV_ALLOW_HTTP: "1",
    };
    const prog = spawn(PROGRAM, [], { env: { ...process.env, ...env }, stdio: ["ignore", "ignore", "pipe"] });
    let errText = "";
    prog.stderr.on("data", (d) => (errText += d));
    try {
      // The sign-in card is drawn (the e-mail field has the focus).
      await until(() => {
        const b = brightness(env, "desktop-signin");
        return b && b.sd > 0.02 && b.mean > 0.02;
      }, 60000, "the sign-in card");
      await new Promise((r) => setTimeout(r, 1500));
      // No window manager here: a click on the e-mail field gives the window the keyboard.
      xdo(env, "mousemove", "600", "362", "click", "1");
      xdo(env, "type", "--delay", "20", EMAIL);
      xdo(env, "key", "Tab");
      xdo(env, "type", "--delay", "20", PASSWORD);
      xdo(env, "key", "Return");
      await new Promise((r) => setTimeout(r, 3000));
      xdo(env, "key", "ctrl+shift+t");
      await new Promise((r) => setTimeout(r, 3000));
      // A block of light cells: six lines of 70 cells in the white background colour.
      xdo(env, "type", "--delay", "10", "clear; for i in 1 2 3 4 5 6; do printf '\\033[47m%70s\\033[0m\\n' ''; done");
      await new Promise((r) => setTimeout(r, 1500));
      const before = brightness(env, "desktop-terminal-before");
      const t0 = Date.now();
      xdo(env, "key", "Return");
      const seen = await until(() => {
        const b = brightness(env, "desktop-terminal-after");
        return b && b.mean > before.mean + 0.015 ? { b, ms: Date.now() - t0 } : null;
      }, 10000, `the output block (before ${JSON.stringify(before)})`);
      // Nothing else happens now: the picture must already be the final one.
      await new Promise((r) => setTimeout(r, 1000));
      const idle = brightness(env, "desktop-terminal-idle");
      assert.ok(Math.abs(idle.mean - seen.b.mean) < 0.01, `changed after idling: ${seen.b.mean} → ${idle.mean}`);
      console.log(`desktop terminal: output drawn ${seen.ms} ms after Enter (screenshot polling), brightness ${before.mean.toFixed(3)} → ${seen.b.mean.toFixed(3)}`);
    } finally {
      prog.kill("SIGTERM");
      await new Promise((r) => (prog.exitCode !== null ? r() : prog.once("exit", r)));
      display.stop();
      if (errText && process.env.QV_DEBUG) console.log(errText);
    }
  });
});
