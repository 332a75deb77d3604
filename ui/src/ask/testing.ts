// For component tests: reads and answers the page's shown question dialog (ask.tsx) as a user would.
import { act } from "react";

/** The shown question dialog, or null. */
export const askShown = () => document.querySelector<HTMLElement>(".ask-dialog");

/** The shown question's text; fails when none is shown. */
export function askedText(): string {
  const d = askShown();
  if (!d) throw new Error("no question shown");
  return d.querySelector(".ask-text")?.textContent ?? "";
}

/** Answers the shown question: `typed` replaces the field's text, then "OK" or "Cancelar" is clicked. */
export async function answerAsk(accept: boolean, typed?: string) {
  const d = askShown();
  if (!d) throw new Error("no question shown");
  const field = d.querySelector<HTMLInputElement>("input");
  if (field && typed !== undefined) {
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, typed);
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
  }
  const label = accept ? "OK" : "Cancelar";
  const b = [...d.querySelectorAll("button")].find((x) => x.textContent === label)!;
  await act(async () => b.click());
}

/** Waits (a few turns of the event loop) until a question is shown; answers its text. */
export async function waitAsk(): Promise<string> {
  for (let i = 0; i < 20 && !askShown(); i++) await act(async () => await new Promise((r) => setTimeout(r, 0)));
  return askedText();
}
