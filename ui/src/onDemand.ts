// Components whose code is its own bundle chunk, fetched and compiled the first time one is drawn
// (inside a Suspense boundary), so a page that never shows one never holds its code.
import { lazy, type ComponentType, type LazyExoticComponent } from "react";

/** The component exported as `name` by the module `load` imports, loaded on first draw. */
export function onDemand<P, K extends string>(
  load: () => Promise<Record<K, ComponentType<P>>>,
  name: K,
): LazyExoticComponent<ComponentType<P>> {
  return lazy(() => load().then((m) => ({ default: m[name] })));
}
