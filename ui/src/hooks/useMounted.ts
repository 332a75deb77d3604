// Whether a component is still on the page: what an async handler reads after each await before it
// touches the component's state.
import { useEffect, useRef, type RefObject } from "react";

/** `current` is true from the mount until the unmount (and again on a remount). */
export function useMounted(): RefObject<boolean> {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}
