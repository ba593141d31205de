// The invoice list's data: its rows, the items the table draws from the list's ids and month
// headings, the selection's check-box states and the footer of older invoices. Everything
// here is pure.

import type { Unreadable } from "../../shared/ipc";
import { isFullyReadable } from "../../shared/vocabulary";
import { monthIds, type IdList, type IdMonth } from "./idList";

type Code = string | Unreadable;

export type InvoiceRow = {
  id: number;
  invoice_number: string;
  direction: Code;
  ksef_status: Code;
  invoice_type: Code;
  document_kind?: Code;
  proforma_status?: Code | null;
  issue_date: string;
  month_assignment_date: string | null;
  contractor_name: string | null;
  net_total: number;
  gross_total: number;
  currency_code: string;
  nbp_rate: number | null;
  is_read: boolean;
  is_paid: boolean;
  internal_is_paid: boolean;
  has_number_clash: boolean;
  ksef_send_error: string | null;
  has_whitelist_alert: boolean;
  has_attachment: boolean;
  ksef_number: string | null;
};

export const readable = (row: InvoiceRow) => isFullyReadable(row as unknown as Record<string, unknown>);

export const UNGROUPED_MONTH = "0000-00";
export const KSEF_FLOOR_DATE = "2026-02-01";

const MONTH_NAMES = [
  "Styczeń",
  "Luty",
  "Marzec",
  "Kwiecień",
  "Maj",
  "Czerwiec",
  "Lipiec",
  "Sierpień",
  "Wrzesień",
  "Październik",
  "Listopad",
  "Grudzień",
];

export function monthLabel(key: string): string {
  const [year, month] = key.split("-");
  const index = Number(month) - 1;
  if (!year || !Number.isInteger(index) || index < 0 || index > 11) {
    if (key !== UNGROUPED_MONTH) console.error(`Nieczytelny klucz miesiąca "${key}"`);
    return key;
  }
  return `${MONTH_NAMES[index]} ${year}`;
}

// An item of the table: a month's heading, or the row of an id (its invoice drawn once the
// list holds it).
export type DisplayItem = { kind: "month"; key: string; month: IdMonth } | { kind: "row"; id: number };

// The items the table draws, each made when first asked for: the table asks only for those on
// screen and near it, so a list of 100,000 rows holds its month headings and the items drawn
// so far, not an item a row. An item asked for again is the same object. `keyAt` and
// `estimateAt` give an item's key and height estimate without making it (the table lays out
// every item from them); `visibleIds`: the readable rows of open months, in item order.
export type DisplayList = {
  readonly length: number;
  at(index: number): DisplayItem | undefined;
  keyAt(index: number): number | string | undefined;
  estimateAt(index: number): number;
  visibleIds(): number[];
};

const inRange = (index: number, length: number) => Number.isInteger(index) && index >= 0 && index < length;

function rowItems(list: IdList): DisplayList {
  const made = new Map<number, DisplayItem>();
  return {
    length: list.count,
    at(index) {
      if (!inRange(index, list.count)) return undefined;
      let item = made.get(index);
      if (!item) made.set(index, (item = { kind: "row", id: list.ids[index] }));
      return item;
    },
    keyAt: (index) => (inRange(index, list.count) ? list.ids[index] : undefined),
    estimateAt: () => INVOICE_ROW_ESTIMATE,
    visibleIds: () => Array.from(list.ids).filter((id) => !list.unreadable.has(id)),
  };
}

// The list's index of a month's `offset`-th row.
function rowIndexIn(month: IdMonth, offset: number): number {
  for (const [start, size] of month.runs) {
    if (offset < size) return start + offset;
    offset -= size;
  }
  return -1;
}

export function displayList(list: IdList, grouped: boolean, collapsed: ReadonlySet<string>): DisplayList {
  if (!grouped) return rowItems(list);
  const groups = list.months;
  const headings: DisplayItem[] = groups.map((month) => ({ kind: "month", key: month.key, month }));
  const open = groups.map((month) => !collapsed.has(month.key));
  // Each group's heading's index; its rows follow it when the month is open.
  const starts: number[] = [];
  let length = 0;
  groups.forEach((month, g) => {
    starts.push(length);
    length += 1 + (open[g] ? month.size : 0);
  });
  // The group of an item's index: the last whose heading is at or before it.
  const groupAt = (index: number) => {
    let low = 0;
    let high = starts.length - 1;
    while (low < high) {
      const middle = (low + high + 1) >> 1;
      if (starts[middle] <= index) low = middle;
      else high = middle - 1;
    }
    return low;
  };
  const idAt = (g: number, offset: number) => list.ids[rowIndexIn(groups[g], offset)];
  const made = new Map<number, DisplayItem>();
  return {
    length,
    at(index) {
      if (!inRange(index, length)) return undefined;
      const g = groupAt(index);
      const offset = index - starts[g];
      if (offset === 0) return headings[g];
      let item = made.get(index);
      if (!item) made.set(index, (item = { kind: "row", id: idAt(g, offset - 1) }));
      return item;
    },
    keyAt(index) {
      if (!inRange(index, length)) return undefined;
      const g = groupAt(index);
      const offset = index - starts[g];
      return offset === 0 ? `month-${groups[g].key}` : idAt(g, offset - 1);
    },
    estimateAt(index) {
      if (!inRange(index, length)) return INVOICE_ROW_ESTIMATE;
      return index === starts[groupAt(index)] ? MONTH_ROW_ESTIMATE : INVOICE_ROW_ESTIMATE;
    },
    visibleIds: () => groups.flatMap((month, g) => (open[g] ? monthIds(list, month).filter((id) => !list.unreadable.has(id)) : [])),
  };
}

export function displayItems(list: IdList, grouped: boolean, collapsed: ReadonlySet<string>): DisplayItem[] {
  const items = displayList(list, grouped, collapsed);
  return Array.from({ length: items.length }, (_, index) => items.at(index)!);
}

// `visible` is worked out when first read: with nothing selected the header's check box does
// not depend on it, so a first look at a long list does not walk it for that.
export type ListView = { readonly items: DisplayList; readonly visible: number[] };

function viewOf(items: DisplayList): ListView {
  let visible: number[] | undefined;
  return {
    items,
    get visible() {
      return (visible ??= items.visibleIds());
    },
  };
}

// The view of the last list drawn, kept across visits to the page: a return with the same ids,
// grouping and collapsed months (the same objects, as the query cache and the store hold them)
// reuses it instead of laying out a list of 100,000 rows again. One view only.
let lastView: { list: IdList; grouped: boolean; collapsed: readonly string[]; view: ListView } | null = null;

export function listView(list: IdList, grouped: boolean, collapsed: readonly string[]): ListView {
  if (lastView && lastView.list === list && lastView.grouped === grouped && lastView.collapsed === collapsed) return lastView.view;
  const view = viewOf(displayList(list, grouped, new Set(collapsed)));
  lastView = { list, grouped, collapsed, view };
  return view;
}

// A row's key is its invoice's id, a month's its text: the table keeps a key an item of the
// list, and a number takes no string of its own (100,000 of them in a large company's list).
export const itemKey = (item: DisplayItem): number | string => (item.kind === "month" ? `month-${item.key}` : item.id);
// The heights the rows have at the default font size (a month's heading 39 px, an invoice 37 px):
// the table measures every row it draws, and each row whose height differs from its estimate
// moves the ones below and draws the table once more, so a wrong guess costs frames before
// the list settles.
export const MONTH_ROW_ESTIMATE = 39;
export const INVOICE_ROW_ESTIMATE = 37;
export const itemEstimate = (item: DisplayItem | undefined) => (item?.kind === "month" ? MONTH_ROW_ESTIMATE : INVOICE_ROW_ESTIMATE);

export type CheckState = { checked: boolean; mixed: boolean; disabled: boolean };

const CLEAR: CheckState = { checked: false, mixed: false, disabled: false };
const CLEAR_DISABLED: CheckState = { checked: false, mixed: false, disabled: true };

const readableIds = (ids: readonly number[], unreadable: ReadonlySet<number>) =>
  unreadable.size === 0 ? ids : ids.filter((id) => !unreadable.has(id));

// The same state object for a month while nothing is selected, so its heading is not drawn again.
export function monthCheckState(
  ids: readonly number[],
  unreadable: ReadonlySet<number>,
  selection: ReadonlySet<number>,
  running: boolean,
): CheckState {
  const some = ids.some((id) => !unreadable.has(id));
  if (selection.size === 0) return running || !some ? CLEAR_DISABLED : CLEAR;
  const taken = readableIds(ids, unreadable);
  let chosen = 0;
  for (const id of taken) if (selection.has(id)) ++chosen;
  return {
    checked: taken.length > 0 && chosen === taken.length,
    mixed: chosen > 0 && chosen < taken.length,
    disabled: running || taken.length === 0,
  };
}

export function headerCheckState(visible: readonly number[], selection: ReadonlySet<number>, running: boolean): CheckState {
  const all = visible.length > 0 && visible.every((id) => selection.has(id));
  return { checked: all, mixed: selection.size > 0 && !all, disabled: running };
}

// A month's check box: all its readable rows out when all are in, else all in.
export function toggleMonth(ids: readonly number[], unreadable: ReadonlySet<number>, selection: ReadonlySet<number>): Set<number> {
  const taken = readableIds(ids, unreadable);
  const next = new Set(selection);
  if (taken.length > 0 && taken.every((id) => next.has(id))) for (const id of taken) next.delete(id);
  else for (const id of taken) next.add(id);
  return next;
}

// The header's check box: empties the selection when every visible readable row is in (or
// there is none), else adds them.
export function toggleAll(visible: readonly number[], selection: ReadonlySet<number>): Set<number> {
  if (visible.length === 0 || visible.every((id) => selection.has(id))) return new Set();
  const next = new Set(selection);
  for (const id of visible) next.add(id);
  return next;
}

// The same set when nothing was dropped, so that nothing redraws.
export function pruneSelection(selection: Set<number>, list: IdList): Set<number> {
  if (selection.size === 0) return selection;
  const present = new Set(list.ids);
  const kept = [...selection].filter((id) => present.has(id));
  return kept.length === selection.size ? selection : new Set(kept);
}

export type RowMark = "unread" | "unpaid" | null;

export function rowMark(row: InvoiceRow): RowMark {
  if (!row.is_read) return "unread";
  if (!row.is_paid && !row.internal_is_paid) return "unpaid";
  return null;
}

// ------------------------------------------------------------ older invoices

export type SyncState = { issued_oldest_date?: string | null; received_oldest_date?: string | null };

export function oldestSynced(state: SyncState | undefined): string | null {
  const dates = [state?.issued_oldest_date, state?.received_oldest_date].filter((date): date is string => !!date);
  if (dates.length === 0) return null;
  const earliest = dates.reduce((a, b) => (b < a ? b : a));
  const [year, month, day] = earliest.slice(0, 10).split("-");
  return `${day}.${month}.${year}`;
}

// KSeF holds nothing older than what both directions already reach.
export function reachesFloor(state: SyncState | undefined): boolean {
  const floor = `${KSEF_FLOOR_DATE}T00:00:00Z`;
  const issued = state?.issued_oldest_date;
  const received = state?.received_oldest_date;
  return !!issued && !!received && issued <= floor && received <= floor;
}

export type OlderResult = { new_invoices: number; updated_invoices: number; failures: unknown[]; ksef_floor_reached: boolean };

export type OlderOutcome = {
  failuresLead: string | null;
  success: string | null;
  info: string[];
  allLoaded: boolean;
};

export function olderOutcome(result: OlderResult): OlderOutcome {
  const n = result.new_invoices + result.updated_invoices;
  const failed = result.failures.length > 0;
  const loaded = `Załadowano ${n} starszych faktur`;
  const info: string[] = [];
  if (!failed && n === 0 && !result.ksef_floor_reached) info.push("Brak starszych faktur do załadowania");
  if (result.ksef_floor_reached) info.push(`Pobrano wszystkie faktury dostępne w KSeF (od ${KSEF_FLOOR_DATE})`);
  return {
    failuresLead: failed ? loaded : null,
    success: !failed && n > 0 ? loaded : null,
    info,
    allLoaded: result.ksef_floor_reached || (n === 0 && !failed),
  };
}

export const loadingOlderText = (payload: { kind?: string; window_index?: number } | null) =>
  payload?.kind === "window_start" && payload.window_index !== undefined
    ? `Ładowanie (okno ${payload.window_index})...`
    : "Ładowanie...";

// The scrolling area: down to the window's foot less the footer and 24 px, at least 300 px.
export function scrollAreaHeight(windowHeight: number, areaTop: number, footerHeight: number): number {
  return Math.max(300, windowHeight - areaTop - footerHeight - 24);
}
