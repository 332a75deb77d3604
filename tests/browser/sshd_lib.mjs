// The sshd of the browser tests: qv-sshd-launcher (a real OpenSSH sshd on a free loopback port).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import path from "node:path";
import readline from "node:readline";
import { BUILD, startPageWorld } from "./lib.mjs";

export const LAUNCHER = path.join(BUILD, "qv-sshd-launcher");

/** Starts the launcher: its port, user and password, `command(line)` and `stop()`. */
export async function startSshd() {
  const proc = spawn(LAUNCHER, [], { stdio: ["pipe", "pipe", "inherit"] });
  const rl = readline.createInterface({ input: proc.stdout });
  const lines = [];
  let wake = null;
  rl.on("line", (l) => {
    lines.push(l);
    wake?.();
  });
  const next = async () => {
    const end = Date.now() + 20000;
    while (!lines.length) {
      assert.ok(Date.now() < end, "sshd launcher: no answer");
      await new Promise((r) => {
        wake = r;
        setTimeout(r, 200);
      });
    }
    return lines.shift();
  };
  const first = await next();
  return {
    ...JSON.parse(first),
    proc,
    async command(c) {
      proc.stdin.write(c + "\n");
      return next();
    },
    /** End of input stops sshd; resolves when the launcher has gone. */
    stop() {
      if (proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve();
      const gone = new Promise((r) => proc.once("exit", r));
      proc.stdin.end();
      return gone;
    },
  };
}

/** What the SSH browser tests start from: the page's static server, a browser, the cloud double
 * with one account, and a real sshd. */
export async function startSshWorld(email, password) {
  const world = await startPageWorld(email, password);
  return { ...world, sshd: await startSshd() };
}
