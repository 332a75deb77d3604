// Sets kept as React state: each change makes a new set, so that a change is seen.

/** The set with `key` added when it was missing, removed when it was there. */
export function toggled<T>(s: Set<T>, key: T): Set<T> {
  const n = new Set(s);
  if (n.has(key)) n.delete(key);
  else n.add(key);
  return n;
}

/** The set without `key` (the same set when `key` was not in it). */
export function without<T>(s: Set<T>, key: T): Set<T> {
  if (!s.has(key)) return s;
  const n = new Set(s);
  n.delete(key);
  return n;
}
