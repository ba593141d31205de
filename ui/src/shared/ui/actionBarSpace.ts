// A page's bar of actions along the window's bottom edge tells the toast area its height, so
// that toasts stack above it rather than over its buttons.

import { useCallback } from "react";

export const ACTION_BAR_SPACE = "--action-bar-space";

// The ref for the bar: while it is on screen its height is the space the toasts leave free.
export function useActionBarSpace(): (bar: HTMLElement | null) => (() => void) | undefined {
  return useCallback((bar: HTMLElement | null) => {
    if (!bar) return undefined;
    const root = document.documentElement;
    const observer = new ResizeObserver(() => root.style.setProperty(ACTION_BAR_SPACE, `${bar.offsetHeight}px`));
    observer.observe(bar);
    return () => {
      observer.disconnect();
      root.style.removeProperty(ACTION_BAR_SPACE);
    };
  }, []);
}
