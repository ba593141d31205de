// A part of the page's script of its own, read after the first screen is drawn (or when first
// needed): read once, and again at the next call after a reading that failed.

export type LaterPart<T> = {
  load: () => Promise<T>;
  // The part once it has arrived.
  loaded: () => T | undefined;
  // Called, in the order they were added, when the part arrives.
  onArrived: (listener: () => void) => () => void;
};

export function laterPart<T>(read: () => Promise<T>, what: string): LaterPart<T> {
  let part: T | undefined;
  let reading: Promise<T> | undefined;
  const listeners = new Set<() => void>();
  return {
    load: () =>
      (reading ??= read().then(
        (module) => {
          part = module;
          for (const listener of listeners) listener();
          return module;
        },
        (error: unknown) => {
          reading = undefined;
          console.error(`Failed to load ${what}:`, error);
          throw error;
        },
      )),
    loaded: () => part,
    onArrived: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}
