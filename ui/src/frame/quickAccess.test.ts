import { describe, expect, it } from "vitest";
import type { Host } from "../model/host";
import {
  EMPTY_QA,
  dismissRecent,
  parseQuickAccess,
  quickLists,
  recordAccess,
  score,
  syncDisplay,
  toggleFavorite,
} from "./quickAccess";

const DAY = 86_400_000;
const NOW = 1_700_000_000_000;
const h = (id: number): Host => ({ id, label: `h${id}`, address: "a" });

describe("quick access storage", () => {
  it.each([null, "", "{", "[]", "5", "null"])("loads %j as empty", (raw) => {
    expect(parseQuickAccess(raw)).toEqual(EMPTY_QA);
  });

  it("keeps numeric favourites only", () => {
    const qa = parseQuickAccess(JSON.stringify({ favorites: [1, "2", null, 3], usage: { "1": { count: 2, lastUsed: 5 } }, hosts: { "1": h(1) } }));
    expect(qa).toEqual({ favorites: [1, 3], usage: { "1": { count: 2, lastUsed: 5 } }, hosts: { "1": h(1) } });
  });
});

describe("quick access operations", () => {
  it("records access of saved hosts only", () => {
    let qa = recordAccess(EMPTY_QA, h(4), NOW);
    qa = recordAccess(qa, h(4), NOW + 1);
    expect(qa.usage["4"]).toEqual({ count: 2, lastUsed: NOW + 1 });
    expect(recordAccess(qa, { id: -1, local: true }, NOW)).toBe(qa);
    expect(recordAccess(qa, { id: -7 }, NOW)).toBe(qa);
  });

  it("toggles favourites in insertion order", () => {
    let qa = toggleFavorite(EMPTY_QA, h(2));
    qa = toggleFavorite(qa, h(1));
    expect(qa.favorites).toEqual([2, 1]);
    expect(toggleFavorite(qa, h(2)).favorites).toEqual([1]);
  });

  it("dismissing a recent keeps a favourite's snapshot", () => {
    let qa = recordAccess(recordAccess(EMPTY_QA, h(1), NOW), h(2), NOW);
    qa = toggleFavorite(qa, h(1));
    const d1 = dismissRecent(qa, 1);
    expect(d1.hosts["1"]).toBeDefined();
    expect(d1.usage["1"]).toBeUndefined();
    const d2 = dismissRecent(qa, 2);
    expect(d2.hosts["2"]).toBeUndefined();
    expect(dismissRecent(qa, 42)).toBe(qa);
  });

  it("sync drops hosts that no longer exist and refreshes snapshots", () => {
    let qa = recordAccess(EMPTY_QA, h(1), NOW);
    qa = toggleFavorite(recordAccess(qa, h(2), NOW), h(3));
    const fresh = { ...h(1), label: "renamed" };
    const s = syncDisplay(qa, [fresh, h(3)]);
    expect(s.favorites).toEqual([3]);
    expect(Object.keys(s.usage)).toEqual(["1"]);
    expect(s.hosts).toEqual({ "1": fresh, "3": h(3) });
  });
});

describe("quick access lists", () => {
  it.each([
    [{ count: 10, lastUsed: NOW - 30 * DAY }, 5],
    [{ count: 6, lastUsed: NOW }, 6],
    [{ count: 4, lastUsed: NOW + DAY }, 4],
    [{ count: 0, lastUsed: NOW }, 0],
    [undefined, 0],
  ])("score of %j is %f", (u, s) => {
    expect(score(u, NOW)).toBeCloseTo(s, 10);
  });

  it("ranks recents by score, ties by id, without favourites, at most five", () => {
    let qa = EMPTY_QA;
    for (let i = 0; i < 10; i++) qa = recordAccess(qa, h(1), NOW - 30 * DAY);
    for (let i = 0; i < 6; i++) qa = recordAccess(qa, h(2), NOW);
    for (const id of [9, 8, 7, 6, 5]) qa = recordAccess(qa, h(id), NOW);
    qa = toggleFavorite(qa, h(5));
    const { favorites, recents } = quickLists(qa, NOW);
    expect(recents.map((x) => x.id)).toEqual([2, 1, 6, 7, 8]);
    expect(favorites.map((x) => x.id)).toEqual([5]);
  });

  it("ranks favourites by score, ties in insertion order", () => {
    let qa = EMPTY_QA;
    for (const id of [4, 3, 2]) qa = toggleFavorite(qa, h(id));
    qa = recordAccess(qa, h(2), NOW);
    expect(quickLists(qa, NOW).favorites.map((x) => x.id)).toEqual([2, 4, 3]);
  });
});
