// The page's persisted stores: one local-storage entry per store holding
// {"state": {...}, "version": n}, loaded once when the page starts. Stored fields replace the
// defaults field by field after the store's own checks; a store whose stored version differs
// migrates (and writes the result back at once) or, without a migration, keeps its defaults.

import { createStore, type StateCreator, type StoreApi } from "zustand/vanilla";
import { createJSONStorage, persist, type StateStorage } from "zustand/middleware";

export type { StateStorage };

// The web view's local storage, or none where the page runs without one (tests).
export function pageStorage(): StateStorage | undefined {
  try {
    return typeof localStorage === "undefined" ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

export type Stored = Record<string, unknown>;

export type PersistedStoreOptions<S, P extends Partial<S>> = {
  name: string;
  version?: number;
  storage: StateStorage | undefined;
  // The persisted fields of a state.
  persisted: (state: S) => P;
  // The stored fields after the store's checks, as they replace the defaults.
  check: (stored: Stored, defaults: S) => Partial<S>;
  migrate?: (stored: Stored, fromVersion: number) => Stored;
  // A storage read that failed; the defaults stay.
  readFailed?: (error: unknown) => void;
  // After the load, with the state as loaded, or the defaults after a failed read (the theme
  // and the font scale apply themselves here).
  loaded?: (state: S) => void;
};

export function createPersistedStore<S, P extends Partial<S> = Partial<S>>(
  options: PersistedStoreOptions<S, P>,
  initializer: StateCreator<S, [], []>,
): StoreApi<S> {
  return createStore<S>()(
    persist(initializer as StateCreator<S, [], []>, {
      name: options.name,
      version: options.version ?? 0,
      storage: createJSONStorage(() => {
        if (!options.storage) throw new Error("no storage");
        return options.storage;
      }),
      partialize: (state) => options.persisted(state),
      migrate: options.migrate
        ? (stored, fromVersion) => options.migrate!(isObject(stored) ? stored : {}, fromVersion) as unknown as P
        : undefined,
      merge: (stored, defaults) => {
        if (stored === undefined) return defaults;
        return { ...defaults, ...options.check(isObject(stored) ? stored : {}, defaults) };
      },
      onRehydrateStorage: (before) => (state, error) => {
        if (error !== undefined) {
          if (options.readFailed) options.readFailed(error);
          else console.error(`${options.name}: nie udało się odczytać zapisanego stanu:`, error);
        }
        if (options.loaded) options.loaded(state ?? before);
      },
    }) as unknown as StateCreator<S, [], []>,
  );
}

export function isObject(value: unknown): value is Stored {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// One stored flag: taken when it is a flag, otherwise the fallback with a console warning.
export function flagOr(stored: Stored, key: string, fallback: boolean, store: string): boolean | undefined {
  if (!(key in stored)) return undefined;
  if (typeof stored[key] === "boolean") return stored[key] as boolean;
  console.warn(`${store}: niepoprawna wartość ${key}, przyjęto ${fallback}`);
  return fallback;
}

// Leaves out undefined fields, so that they keep their defaults.
export function defined<T extends object>(fields: T): Partial<T> {
  return Object.fromEntries(Object.entries(fields).filter(([, value]) => value !== undefined)) as Partial<T>;
}
