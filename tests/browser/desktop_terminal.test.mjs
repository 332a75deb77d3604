// The desktop program under a virtual display with the real page, the real backend, the cloud API
// double and a real sshd: the saved layout reopens a terminal to sshd after a keyboard sign-in, the
// password and the host key are answered with the keyboard, and each typed character must reach
// the screen with no further input (the renderer that WebKitGTK gets draws the current frame, not
// the one before). qv-xpaint-probe sends the keys through XTest and watches the cursor's line with
// XGetImage, so the key-to-pixels times are measured, not guessed from screenshots. A renderer that
// shows each frame one input late still changes pixels at every key (it shows the key before), so
// the line is also redrawn at the end without input and must not change.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, describe, it } from "node:test";
import {
  ARTIFACTS,
  cleanupAll,
  desktopEnv,
  keyboardSignIn,
  startCloudDouble,
  startDisplay,
  tempDir,
  xdo,
} from "./lib.mjs";
import { LAUNCHER, startSshd } from "./sshd_lib.mjs";
import { PROBE, PROGRAM, SCREEN, colorAreas, prepareSshHome, probe, settle, settleOn, until } from "./desktop_lib.mjs";

const EMAIL = "dora@quorvane.test";
const PASSWORD = "dora-senha-123";
// The window's top bar: empty on the sign-in card, the user's e-mail once signed in.
const TOP_BAR = ["0", "0", "1200", "40"];
// The saved tab's password field, at the middle of its pane's prompt: with the keyboard its border
// takes the page's accent colour (about 880 pixels; none without the keyboard or the prompt).
const PASSWORD_FIELD = "440x44+480+408";
const ACCENT = "#4c9fd4";
const FOCUSED_BORDER_PX = 400;
// The prompt's row of buttons: the host-key prompt's primary "Confiar e conectar" fills about 5000
// pixels of it with the accent colour, the password prompt's "Conectar" about 2700.
const BUTTON_ROW = "440x50+480+465";
const TRUST_BUTTON_PX = 4000;
// A key whose pixels have not changed after this long waits for the next input: a failure.
const DRAW_LIMIT_MS = 2000;
after(cleanupAll);

const missing = [PROGRAM, PROBE, LAUNCHER].filter((f) => !fs.existsSync(f));

/** Mean brightness and spread (0..1) of the window's area on a fresh screenshot saved as `name`. */
function brightness(env, name) {
  const png = shot(env, name);
  if (!png) return null;
  const r = spawnSync("convert", [png, "-crop", "1200x750+0+0", "-format", "%[fx:mean] %[fx:standard_deviation]", "info:"]);
  const [mean, sd] = String(r.stdout).trim().split(" ").map(Number);
  return { mean, sd };
}

/** A screenshot of the virtual screen in test-artifacts/ (its path, or null). */
function shot(env, name) {
  const png = path.join(ARTIFACTS, `${name}.png`);
  const r = spawnSync("import", ["-window", "root", png], { env: { ...process.env, ...env } });
  return r.status === 0 ? png : null;
}




const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};


describe("desktop program", { skip: missing.length > 0 && `not built: ${missing.join(", ")}` }, () => {
  it("draws each character typed in a terminal to sshd at once inside WebKitGTK", async () => {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    const cloud = await startCloudDouble();
    await cloud.account({ email: EMAIL, password: PASSWORD });
    const sshd = await startSshd();
    const display = await startDisplay();
    const home = tempDir("qv-desktop-home-");
    // The test user of sshd leaves its marks here.
    const marks = tempDir("qv-desktop-marks-");
    fs.chmodSync(marks, 0o777);
    const env = desktopEnv(display, home, cloud.baseUrl);
    assert.deepEqual(await prepareSshHome(env, cloud, sshd, { email: EMAIL, password: PASSWORD }), []);

    const prog = spawn(PROGRAM, [], { env: { ...process.env, ...env }, stdio: ["ignore", "ignore", "pipe"] });
    let errText = "";
    prog.stderr.on("data", (d) => (errText += d));
    try {
      // The sign-in card is drawn (the e-mail field has the focus).
      await until(() => {
        const b = brightness(env, "desktop-signin");
        return b && b.sd > 0.02 && b.mean > 0.02;
      }, 60000, "the sign-in card");
      settle(env, "sign-in card");
      const noTopBar = settle(env, "sign-in card", TOP_BAR);
      keyboardSignIn(env, EMAIL, PASSWORD);
      const signedIn = probe(env, "differ", ...TOP_BAR, noTopBar, "60000");
      assert.equal(signedIn.status, 0, `no top bar after the sign-in: ${signedIn.stderr}`);

      // The saved tab opens to sshd (a spinner turns while it connects): no password is held, so
      // it asks first, with the field focused. The screen it waited on is kept when it never came.
      const passwordPrompt = await settleOn(
        env,
        "the password prompt, its field with the keyboard",
        () => colorAreas(env, ACCENT, PASSWORD_FIELD)[0] > FOCUSED_BORDER_PX,
      ).catch((e) => {
        shot(env, "desktop-ssh-no-password-prompt");
        throw e;
      });
      shot(env, "desktop-ssh-password");
      xdo(env, "type", "--delay", "20", sshd.password);
      xdo(env, "key", "Return");
      // Then the unknown host key ("Confiar e conectar" has the focus).
      const hostKeyPrompt = settle(env, "host-key prompt");
      assert.notEqual(hostKeyPrompt, passwordPrompt, "the password was not taken");
      await settleOn(
        env,
        "the host-key prompt, no password field",
        () => {
          const [field, buttons] = colorAreas(env, ACCENT, PASSWORD_FIELD, BUTTON_ROW);
          return field < FOCUSED_BORDER_PX && buttons > TRUST_BUTTON_PX;
        },
      );
      shot(env, "desktop-ssh-hostkey");
      xdo(env, "key", "Return");
      settle(env, "the shell's prompt");

      // The shell runs and takes the keyboard: it leaves a mark, the prompt goes to the top line.
      xdo(env, "type", "--delay", "10", `clear; : > ${marks}/ready\n`);
      await until(() => fs.existsSync(path.join(marks, "ready")), 15000, "the shell's mark (is the terminal connected?)");
      settle(env, "the cleared terminal");
      xdo(env, "type", "--delay", "10", `: > ${marks}`);

      // Each character alone, measured from the key to the first changed pixel of its line. The
      // first key (the path's last slash) finds the cursor's line over the whole screen, with slow
      // grabs; the word's keys watch that line alone, a grab well under a millisecond.
      const word = "quorvane";
      const r = probe(env, "keys", ...SCREEN, String(DRAW_LIMIT_MS), "slash", ...word);
      shot(env, "desktop-ssh-typed");
      assert.equal(r.lines.length, word.length + 1, `probe: ${r.stderr}`);
      const missed = r.lines.filter((l) => l.ms === null).map((l) => l.key);
      assert.deepEqual(missed, [], `not drawn within ${DRAW_LIMIT_MS} ms without further input: ${missed.join(" ")}`);
      assert.equal(r.status, 0, r.stderr);
      // Each key draws its own cell: the changes move right along one line.
      for (let i = 1; i < r.lines.length; i++) {
        const [a, b] = [r.lines[i - 1].box, r.lines[i].box];
        assert.ok(b[0] > a[0], `key ${i + 1} drew at x=${b[0]}, not right of x=${a[0]}`);
        assert.ok(Math.abs(b[1] - a[1]) < a[3], `key ${i + 1} drew on another line (y=${b[1]} vs ${a[1]})`);
      }
      // No frame is held back: redrawn by a blur and a focus (the cursor's outline, then its block
      // again), the line shows what it showed right after the last key, with no input since.
      const [, y, , h] = r.lines[0].box;
      const line = [SCREEN[0], String(Math.max(0, y - 4)), SCREEN[2], String(h + 8)];
      const typed = settle(env, "the typed line", line);
      xdo(env, "mousemove", "60", "600", "click", "1");
      assert.notEqual(settle(env, "the line after a blur", line), typed, "the blur did not redraw the cursor");
      xdo(env, "mousemove", "700", "500", "click", "1");
      const redrawn = settle(env, "the line after a focus", line);
      shot(env, "desktop-ssh-redrawn");
      assert.equal(redrawn, typed, "the line changed when redrawn: a frame was held back (see desktop-ssh-typed/-redrawn.png)");

      // The characters reached the shell in order: Enter creates the file they name.
      xdo(env, "key", "Return");
      await until(() => fs.existsSync(path.join(marks, word)), 15000, `the file ${word} made by the typed line`);

      const [first, ...rest] = r.lines;
      const ms = rest.map((l) => l.ms);
      const grab = Math.max(...rest.map((l) => l.grab_ms));
      console.log(
        `desktop terminal over sshd: key to pixels median ${median(ms).toFixed(1)} ms, max ${Math.max(...ms).toFixed(1)} ms ` +
          `over ${ms.length} keys (${ms.map((x) => x.toFixed(1)).join(", ")}; one grab of the line ≤ ${grab.toFixed(2)} ms); ` +
          `first key (the slash) ${first.ms.toFixed(1)} ms with whole-screen grabs of ${first.grab_ms.toFixed(1)} ms`,
      );
    } finally {
      prog.kill("SIGTERM");
      await new Promise((r) => (prog.exitCode !== null ? r() : prog.once("exit", r)));
      display.stop();
      await sshd.stop();
      if (errText && process.env.QV_DEBUG) console.log(errText);
    }
  });
});
