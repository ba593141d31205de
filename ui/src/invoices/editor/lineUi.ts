// What the editor holds of each line besides its form values: the gross price typed in gross
// mode, the extra fields opened, the deposit's "inna" with its text as typed, the legal-basis
// suggestions shown and their highlight. It is kept by the line's own key, so it stays with
// its line when lines before it are added or removed, and outside the line's row: a long
// table takes rows out of the page as they scroll out of view and draws them anew on return.
// Each row listens to its own line only, so a change in one line does not draw the others.

import { useCallback, useSyncExternalStore } from "react";

export type LineUi = {
  readonly grossText?: string;
  readonly extrasOpen?: boolean;
  readonly depositOther?: boolean;
  readonly depositText?: string;
  readonly basisOpen?: boolean;
  readonly basisHighlight?: number;
};

export type LineUiStart = { grossTexts: Record<string, string>; openExtras: readonly string[] };

const NOTHING: LineUi = Object.freeze({});

export class LineUiStore {
  private entries = new Map<string, LineUi>();
  private readonly listeners = new Map<string, Set<() => void>>();
  private readonly everyLine = new Set<() => void>();
  private texts: Record<string, string> | null = null;

  constructor(start?: LineUiStart) {
    if (start) this.fill(start);
  }

  get(key: string): LineUi {
    return this.entries.get(key) ?? NOTHING;
  }

  update(key: string, patch: Partial<LineUi>): void {
    const current = this.get(key);
    if (Object.entries(patch).every(([field, value]) => current[field as keyof LineUi] === value)) return;
    const next: Record<string, unknown> = { ...current, ...patch };
    for (const field of Object.keys(next)) if (next[field] === undefined) delete next[field];
    if (Object.keys(next).length === 0) this.entries.delete(key);
    else this.entries.set(key, next as LineUi);
    if ("grossText" in patch) this.texts = null;
    this.changed([key]);
  }

  // Lines that left the form take what was held for them along.
  drop(keys: readonly string[]): void {
    const gone = keys.filter((key) => this.entries.delete(key));
    if (gone.length === 0) return;
    this.texts = null;
    this.changed(gone);
  }

  // A form started anew: only what the start brings.
  reset(start: LineUiStart): void {
    const before = [...this.entries.keys()];
    this.entries = new Map();
    this.fill(start);
    this.texts = null;
    this.changed([...new Set([...before, ...this.entries.keys()])]);
  }

  // The typed gross prices by line key; the same object until one of them changes.
  grossTexts(): Record<string, string> {
    if (this.texts === null) {
      const texts: Record<string, string> = {};
      for (const [key, entry] of this.entries) if (entry.grossText !== undefined) texts[key] = entry.grossText;
      this.texts = texts;
    }
    return this.texts;
  }

  // Closes the suggestion lists of every line but `keep` (a click outside them).
  closeBasisLists(keep: string | undefined): void {
    for (const [key, entry] of [...this.entries]) if (entry.basisOpen && key !== keep) this.update(key, { basisOpen: false });
  }

  listen(key: string, listener: () => void): () => void {
    let set = this.listeners.get(key);
    if (set === undefined) this.listeners.set(key, (set = new Set()));
    set.add(listener);
    return () => {
      set.delete(listener);
      if (set.size === 0 && this.listeners.get(key) === set) this.listeners.delete(key);
    };
  }

  listenToAll(listener: () => void): () => void {
    this.everyLine.add(listener);
    return () => this.everyLine.delete(listener);
  }

  private fill({ grossTexts, openExtras }: LineUiStart): void {
    for (const [key, grossText] of Object.entries(grossTexts)) this.entries.set(key, { grossText });
    for (const key of openExtras) this.entries.set(key, { ...this.get(key), extrasOpen: true });
  }

  private changed(keys: readonly string[]): void {
    for (const key of keys) for (const listener of [...(this.listeners.get(key) ?? [])]) listener();
    for (const listener of [...this.everyLine]) listener();
  }
}

// What is held of one line, drawn anew when it changes.
export function useLineUi(store: LineUiStore, key: string): LineUi {
  const subscribe = useCallback((listener: () => void) => store.listen(key, listener), [store, key]);
  const read = () => store.get(key);
  return useSyncExternalStore(subscribe, read, read);
}

export function useGrossTexts(store: LineUiStore): Record<string, string> {
  const subscribe = useCallback((listener: () => void) => store.listenToAll(listener), [store]);
  const read = () => store.grossTexts();
  return useSyncExternalStore(subscribe, read, read);
}
