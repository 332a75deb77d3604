import { describe, expect, it } from "vitest";
import { AskQueue } from "./logic";

describe("AskQueue", () => {
  it("answers each kind of question as its buttons say", async () => {
    const cases: { ask: (q: AskQueue) => Promise<unknown>; accepted: boolean; typed?: string; want: unknown }[] = [
      { ask: (q) => q.confirm("Excluir?"), accepted: true, want: true },
      { ask: (q) => q.confirm("Excluir?"), accepted: false, want: false },
      { ask: (q) => q.text("Nome:", "a"), accepted: true, typed: "b", want: "b" },
      { ask: (q) => q.text("Nome:", "a"), accepted: true, typed: "", want: "" },
      { ask: (q) => q.text("Nome:", "a"), accepted: false, typed: "b", want: null },
    ];
    for (const c of cases) {
      const q = new AskQueue();
      const p = c.ask(q);
      q.answer(q.current()!, c.accepted, c.typed);
      expect(await p).toEqual(c.want);
      expect(q.current()).toBeNull();
    }
  });

  it("shows one question at a time, in order, and ignores a stale answer", async () => {
    const q = new AskQueue();
    let changes = 0;
    q.subscribe(() => changes++);
    const first = q.confirm("um?");
    const second = q.text("dois:", "x");
    expect(q.current()?.text).toBe("um?");
    expect(changes).toBe(1);
    const shown = q.current()!;
    q.answer(shown, true);
    // The same question answered twice changes nothing.
    q.answer(shown, false);
    expect(await first).toBe(true);
    expect(q.current()).toMatchObject({ kind: "text", text: "dois:", initial: "x" });
    expect(changes).toBe(2);
    q.answer(q.current()!, true, "y");
    expect(await second).toBe("y");
    expect(changes).toBe(3);
  });
});
