// The sign that the page is at work on something a person waits for: a page's part being
// read, the data a page is drawn from, a list's new rows. It shows once such work has gone on
// for WORK_SIGN_DELAY_MS without a break, so a quick change shows nothing, and it goes in the
// same frame as the last of the work ends.

import { useLayoutEffect, useSyncExternalStore } from "react";

export const WORK_SIGN_DELAY_MS = 200;

export type WorkSign = {
  // Work begun; the function given back ends it (a second call does nothing).
  begin: () => () => void;
  // Whether the sign is shown now.
  shown: () => boolean;
  subscribe: (listener: () => void) => () => void;
};

export function createWorkSign(): WorkSign {
  const listeners = new Set<() => void>();
  let shown = false;
  let active = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;

  const turn = (on: boolean) => {
    shown = on;
    for (const listener of [...listeners]) listener();
  };
  const show = () => {
    timer = null;
    if (active > 0) turn(true);
  };
  // One piece of work often hands over to the next in the same commit (a page's part read,
  // then its list asked for): the end is taken once the commit is through, so the wait goes
  // on counting across the hand-over.
  const settle = () => {
    if (active > 0) return;
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (shown) turn(false);
  };

  return {
    begin: () => {
      active += 1;
      if (timer === null && !shown) timer = setTimeout(show, WORK_SIGN_DELAY_MS);
      let ended = false;
      return () => {
        if (ended) return;
        ended = true;
        active -= 1;
        if (active === 0) void Promise.resolve().then(settle);
      };
    },
    shown: () => shown,
    subscribe: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export const workSign = createWorkSign();

export function useWorkSignShown(): boolean {
  return useSyncExternalStore(workSign.subscribe, workSign.shown, workSign.shown);
}

// Work that lasts while `active` holds (for a component: while it is drawn so).
export function useWorkSign(active: boolean): void {
  useLayoutEffect(() => (active ? workSign.begin() : undefined), [active]);
}
