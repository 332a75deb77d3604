// The frame inside the desktop program (WebKitGTK under a virtual display): a tooltip goes with its
// element. The right one of two panes runs a shell told to end a few seconds later; meanwhile the
// pointer rests on that pane's close mark until its tooltip shows. The shell ends, the pane goes
// away under the still pointer with no input at all, and the tooltip must go with it.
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
  launchBrowser,
  openPage,
  startCloudDouble,
  startDisplay,
  startSidecar,
  startStaticServer,
  tempDir,
  xdo,
} from "./lib.mjs";
import { signIn } from "./term_lib.mjs";
import { PROGRAM, pageLayoutSaved, until } from "./desktop_lib.mjs";

const EMAIL = "iris@quorvane.test";
const PASSWORD = "iris-senha-123";
after(cleanupAll);

/** A screenshot of the virtual screen in test-artifacts/; its path. */
function shot(env, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const png = path.join(ARTIFACTS, `${name}.png`);
  const r = spawnSync("import", ["-window", "root", png], { env: { ...process.env, ...env } });
  assert.equal(r.status, 0, "no screenshot");
  return png;
}

/** The spread of brightness (0..1) of a region [x, y, w, h] of a screenshot: 0 for a plain area. */
function spread(png, [x, y, w, h]) {
  const r = spawnSync("convert", [png, "-crop", `${w}x${h}+${x}+${y}`, "-format", "%[fx:standard_deviation]", "info:"]);
  return Number(String(r.stdout).trim());
}

/** The user's saved layout: one tab of two local shells side by side. */
async function prepareHome(env, cloud) {
  const sc = await startSidecar({ home: env.HOME, apiBaseUrl: cloud.baseUrl, env });
  const site = await startStaticServer();
  const ctx = await launchBrowser();
  try {
    const page = await openPage(ctx, site.url, { port: sc.port, token: sc.token });
    await signIn(page, EMAIL, PASSWORD);
    await pageLayoutSaved(env.HOME);
    const layout = {
      tabs: [{ root: { kind: "split", dir: "row", ratio: 0.5, a: { kind: "leaf", local: true }, b: { kind: "leaf", local: true } } }],
      active: 0,
    };
    const kept = await page.evaluate(async (session) => {
      await window.__qvCall("settings.session_set", { session });
      return (await window.__qvCall("settings.session_get", {})).session;
    }, layout);
    assert.equal(kept?.tabs?.length, 1, `the layout was not kept: ${JSON.stringify(kept)}`);
  } finally {
    await ctx.close();
    await sc.stop();
  }
}

describe("desktop frame", { skip: !fs.existsSync(PROGRAM) && `not built: ${PROGRAM}` }, () => {
  it("a tooltip goes away with its element", async () => {
    const cloud = await startCloudDouble();
    await cloud.account({ email: EMAIL, password: PASSWORD });
    const display = await startDisplay();
    const home = tempDir("qv-desktop-frame-");
    // The shells' prompt has a known length wherever the checkout lies: bash with a fixed prompt,
    // started in the temporary home.
    const env = { ...desktopEnv(display, home, cloud.baseUrl), SHELL: "/bin/bash" };
    fs.writeFileSync(path.join(home, ".bashrc"), "PS1='quorvane-frame-sh$ '\n");
    await prepareHome(env, cloud);
    const prog = spawn(PROGRAM, [], { cwd: home, env: { ...process.env, ...env }, stdio: ["ignore", "ignore", "ignore"] });
    try {
      // The page's first frames come before its fonts and layout; the pointer goes to the e-mail
      // field only once the card has had time to settle (the field's caret keeps blinking, so the
      // screen never goes quiet by itself).
      await new Promise((r) => setTimeout(r, 5000));
      await until(() => spread(shot(env, "desktop-frame-signin"), [0, 0, 1200, 750]) > 0.02, 60000, "the sign-in card");
      keyboardSignIn(env, EMAIL, PASSWORD);
      // The window (1200 px wide at the screen's corner): the right pane's bar ends at its right edge.
      const mark = [1188, 94]; // the right pane's "✕"
      // Where the tooltip shows, below the pointer; the shells' prompts stay left of it.
      const below = [mark[0] - 180, mark[1] + 16, 190, 22];
      // The layout restores: the right pane's shell shows its prompt.
      await until(() => spread(shot(env, "desktop-frame-restored"), [720, 112, 150, 14]) > 0.05, 60000, "the right shell's prompt");
      xdo(env, "mousemove", "900", "400", "click", "1");
      await new Promise((r) => setTimeout(r, 500));
      // The right pane's shell ends at the next line typed, which comes once the tooltip was seen.
      xdo(env, "type", "--delay", "10", "read; exit\n");
      await new Promise((r) => setTimeout(r, 1000));
      const plain = spread(shot(env, "desktop-frame-no-tooltip"), below);
      assert.ok(plain < 0.01, `the area under the mark starts plain (${plain})`);
      xdo(env, "mousemove", String(mark[0] - 2), String(mark[1]));
      xdo(env, "mousemove", String(mark[0]), String(mark[1]));
      await until(() => spread(shot(env, "desktop-frame-tooltip"), below) > 0.03, 5000, "the close mark's tooltip");
      // The shell ends with the pointer still resting on the mark; the pane closes and its tooltip goes.
      xdo(env, "key", "Return");
      await until(() => spread(shot(env, "desktop-frame-after-close"), below) < 0.01, 15000,
        "the tooltip gone after its pane closed (desktop-frame-after-close.png)");
    } finally {
      // A program that already ended emits no second "exit".
      if (prog.exitCode === null && prog.signalCode === null) {
        prog.kill("SIGTERM");
        await new Promise((r) => prog.once("exit", r));
      }
      display.stop();
    }
  });
});
