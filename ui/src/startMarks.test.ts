import { describe, expect, it } from "vitest";
import { START_MARKS, markStart, type StartMark } from "./startMarks";

describe("markStart", () => {
  const names = Object.values(START_MARKS) as StartMark[];
  it.each([
    { calls: [names[0]], marked: [names[0]] },
    { calls: [names[0], names[0], names[0]], marked: [names[0]] },
    { calls: [names[1], names[2], names[1]], marked: [names[1], names[2]] },
  ])("$calls.length calls leave one mark per stage", ({ calls, marked }) => {
    performance.clearMarks();
    for (const c of calls) markStart(c);
    expect(performance.getEntriesByType("mark").map((m) => m.name)).toEqual(marked);
  });

  it("keeps the first mark's time", () => {
    performance.clearMarks();
    markStart(START_MARKS.connected);
    const first = performance.getEntriesByName(START_MARKS.connected)[0].startTime;
    markStart(START_MARKS.connected);
    expect(performance.getEntriesByName(START_MARKS.connected).map((m) => m.startTime)).toEqual([first]);
  });
});
