// The rows the list holds: those on screen and just past its edges, asked for by id and kept
// up to a bound, so that a list of 100,000 invoices holds a few hundred rows, not all of them.
// A refresh keeps the rows it holds on screen (marked stale) until their fresh copies come.

import type { InvoiceRow } from "./listModel";

export type FetchRows = (ids: number[]) => Promise<InvoiceRow[]>;

export const ROW_BOUND = 500;
export const EDGE_ROWS = 20;

type Held = { row: InvoiceRow; seen: number; stale: boolean };

export class RowSource {
  private held = new Map<number, Held>();
  private asked = new Set<number>();
  // Asked for and not given: deleted, or no longer the company's. Not asked again until a refresh.
  private gone = new Set<number>();
  // Asked for by a call that failed: not asked again until a refresh, so a failing window is
  // not called on every frame.
  private failed = new Set<number>();
  private screen = new Set<number>();
  // The rows of the selection fetched for the bar beyond those near the screen: the current
  // selection's only, read again after a refresh.
  private picked = new Map<number, InvoiceRow>();
  // The rows fetched for the selection before the last refresh, until their fresh copies come.
  private pickedBefore = new Map<number, InvoiceRow>();
  private tick = 0;
  private generation = 0;
  private epoch = 0;
  private listeners = new Set<() => void>();
  private version = 0;
  private owner: string | null = null;
  error: unknown = null;

  constructor(
    private readonly fetch: FetchRows,
    private readonly bound = ROW_BOUND,
  ) {}

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };
  getVersion = () => this.version;

  private changed() {
    ++this.version;
    for (const listener of [...this.listeners]) listener();
  }

  get size() {
    return this.held.size;
  }

  // Counts the list's reads: the rows known since the last one stay as they are until the next.
  get reads() {
    return this.generation;
  }

  row(id: number): InvoiceRow | undefined {
    return this.held.get(id)?.row;
  }

  isStale(id: number): boolean {
    return this.held.get(id)?.stale ?? false;
  }

  // A row as fresh as the list's last read: held and not stale, or fetched for the selection.
  known(id: number): InvoiceRow | undefined {
    const held = this.held.get(id);
    return held && !held.stale ? held.row : this.picked.get(id);
  }

  // A row as the page last had it, fresh or not: what a selection shows while a refresh is on
  // its way, as the rows on screen do.
  latest(id: number): InvoiceRow | undefined {
    return this.known(id) ?? this.held.get(id)?.row ?? this.pickedBefore.get(id);
  }

  // The selection is gone: so are the rows fetched for it.
  dropPicked() {
    this.picked.clear();
    this.pickedBefore.clear();
  }

  // The rows belong to one company of one environment: another owner forgets them all.
  own(owner: string) {
    if (owner === this.owner) return;
    this.owner = owner;
    this.held.clear();
    this.asked.clear();
    this.gone.clear();
    this.failed.clear();
    this.screen.clear();
    this.picked.clear();
    this.pickedBefore.clear();
    this.error = null;
    ++this.generation;
    ++this.epoch;
    // Called as the list is drawn for its owner: nothing else to tell.
    ++this.version;
  }

  // The list was read again: what is held may have changed, and what was gone may be back.
  // The rows stay shown until their fresh copies come.
  refresh() {
    ++this.generation;
    this.gone.clear();
    this.failed.clear();
    this.asked.clear();
    for (const [id, row] of this.picked) this.pickedBefore.set(id, row);
    this.picked.clear();
    this.error = null;
    for (const held of this.held.values()) held.stale = true;
    this.changed();
  }

  // The rows on screen and those just past its edges: each not held (or held stale) and not
  // asked for already is asked for, in one call.
  want(onScreen: readonly number[], near: readonly number[] = []): Promise<void> {
    ++this.tick;
    this.screen = new Set(onScreen);
    for (const id of onScreen) {
      const held = this.held.get(id);
      if (held) held.seen = this.tick;
    }
    const missing: number[] = [];
    const take = (id: number) => {
      if (this.asked.has(id) || this.gone.has(id) || this.failed.has(id)) return;
      const held = this.held.get(id);
      if (held && !held.stale) return;
      this.asked.add(id);
      missing.push(id);
    };
    onScreen.forEach(take);
    near.forEach(take);
    if (missing.length === 0) return Promise.resolve();
    return this.ask(missing);
  }

  // Every row of `ids` (a selection), known or fetched (in parts of `part`), in the order
  // given; a row the window no longer has is left out. Fetched rows are kept for the selection
  // apart from the bound (a selection may be far larger), so a tick more fetches one row, not
  // all of them again; rows no longer among `ids` are let go.
  async rowsOf(ids: readonly number[], part = 2000): Promise<InvoiceRow[]> {
    const [epoch, generation] = [this.epoch, this.generation];
    const wanted = new Set(ids);
    for (const id of [...this.picked.keys()]) if (!wanted.has(id)) this.picked.delete(id);
    for (const id of [...this.pickedBefore.keys()]) if (!wanted.has(id)) this.pickedBefore.delete(id);
    const found = new Map<number, InvoiceRow>();
    const missing: number[] = [];
    for (const id of ids) {
      const row = this.known(id);
      if (row) found.set(id, row);
      else missing.push(id);
    }
    for (let at = 0; at < missing.length; at += part)
      for (const row of await this.fetch(missing.slice(at, at + part))) found.set(row.id, row);
    if (missing.length > 0 && epoch === this.epoch && generation === this.generation) {
      for (const id of missing) {
        const row = found.get(id);
        if (row) this.picked.set(id, row);
        this.pickedBefore.delete(id);
      }
      this.changed();
    }
    return ids.flatMap((id) => {
      const row = found.get(id);
      return row ? [row] : [];
    });
  }

  private async ask(ids: number[]) {
    const [epoch, generation] = [this.epoch, this.generation];
    let rows: InvoiceRow[];
    try {
      rows = await this.fetch(ids);
    } catch (cause) {
      if (generation !== this.generation) return;
      for (const id of ids) {
        this.asked.delete(id);
        this.failed.add(id);
      }
      this.error = cause;
      console.error("Nie udało się pobrać wierszy listy faktur:", cause);
      this.changed();
      return;
    }
    // An answer for another company's list is dropped; one from before a refresh is kept as
    // stale (its ids are asked for again), and says nothing of what is gone.
    if (epoch !== this.epoch) return;
    const fresh = generation === this.generation;
    const given = new Set<number>();
    for (const row of rows) {
      given.add(row.id);
      const held = this.held.get(row.id);
      if (held && !held.stale && !fresh) continue;
      this.held.set(row.id, { row, seen: held?.seen ?? this.tick, stale: !fresh });
    }
    if (fresh)
      for (const id of ids) {
        this.asked.delete(id);
        if (given.has(id)) continue;
        this.held.delete(id);
        this.gone.add(id);
      }
    this.evict();
    this.changed();
  }

  // Over the bound, the rows longest unseen go first; never one on screen.
  private evict() {
    if (this.held.size <= this.bound) return;
    const candidates = [...this.held.entries()].filter(([id]) => !this.screen.has(id)).sort((a, b) => a[1].seen - b[1].seen);
    for (const [id] of candidates) {
      if (this.held.size <= this.bound) break;
      this.held.delete(id);
    }
  }
}
