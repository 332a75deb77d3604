// Helpers of the terminal browser tests: sign-in through the card, and the terminal's
// buffer read from the widget (not the DOM).
import assert from "node:assert/strict";
import { signedInAs, submitSignIn } from "./lib.mjs";

export async function signIn(page, email, password) {
  await submitSignIn(page, email, password);
  await signedInAs(page, email);
}

/** The text of a pane's terminal buffer. */
export function bufferText(page, paneId) {
  return page.evaluate((id) => {
    const t = window.__qvTerms?.[id];
    if (!t) return null;
    const b = t.buffer.active;
    const out = [];
    for (let i = 0; i < b.length; i++) out.push(b.getLine(i)?.translateToString(true) ?? "");
    return out.join("\n");
  }, paneId);
}

export async function waitBuffer(page, paneId, re, timeout = 20000) {
  const end = Date.now() + timeout;
  let last = null;
  while (Date.now() < end) {
    last = await bufferText(page, paneId);
    if (last !== null && re.test(last)) return last;
    await page.waitForTimeout(50);
  }
  assert.fail(`pane ${paneId}: ${re} not seen in ${JSON.stringify(last)}`);
}

/** Ids of the panes of the shown tab, in layout order. */
export const paneIds = (page) =>
  page.locator(".pane-area:visible .term-pane").evaluateAll((els) => els.map((e) => e.dataset.pane));

export const pane = (page, id) => page.locator(`.term-pane[data-pane="${id}"]`);

export async function inState(page, id, state, timeout = 30000) {
  try {
    await page.locator(`.term-pane[data-pane="${id}"][data-state="${state}"]`).waitFor({ timeout });
  } catch (e) {
    const p = pane(page, id);
    const now = (await p.count()) ? `${await p.getAttribute("data-state")}: ${await p.innerText()}` : "gone";
    assert.fail(`pane ${id} not ${state} (${now})`);
  }
}

export async function typeIn(page, paneId, text) {
  await pane(page, paneId).locator(".xterm").click();
  await page.keyboard.type(text);
}
