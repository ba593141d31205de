// The invoice list's data: its rows, the month groups, the items the table draws, the
// selection's check-box states and the footer of older invoices. Everything here is pure.

import type { Unreadable } from "../../shared/ipc";
import { isFullyReadable } from "../../shared/vocabulary";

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

export type MonthGroup = { key: string; rows: InvoiceRow[] };

const isDigit = (text: string, at: number) => {
  const code = text.charCodeAt(at);
  return code >= 48 && code <= 57;
};

const DIGIT_PLACES = [0, 1, 2, 3, 5, 6];

// "YYYY-MM" of a date text that starts so, else null.
function monthOfDate(date: string | null | undefined): string | null {
  if (typeof date !== "string" || date.length < 7 || date.charCodeAt(4) !== 45) return null;
  for (const at of DIGIT_PLACES) if (!isDigit(date, at)) return null;
  return date.slice(0, 7);
}

export function monthKeyOf(row: InvoiceRow): string {
  const key = monthOfDate(row.month_assignment_date);
  if (key !== null) return key;
  console.error(`Faktura ${row.id}: nieczytelna data przypisania do miesiąca "${row.month_assignment_date}"`);
  return UNGROUPED_MONTH;
}

// Rows keep the result's order within their month; months go newest first, "0000-00" last.
export function groupByMonth(rows: InvoiceRow[]): MonthGroup[] {
  const groups = new Map<string, InvoiceRow[]>();
  // Neighbouring rows mostly share their date: the group of the last readable date is reused.
  let lastDate: string | null = null;
  let lastList: InvoiceRow[] | undefined;
  for (const row of rows) {
    const date = row.month_assignment_date;
    if (lastList !== undefined && date === lastDate) {
      lastList.push(row);
      continue;
    }
    const key = monthKeyOf(row);
    let list = groups.get(key);
    if (!list) groups.set(key, (list = []));
    list.push(row);
    if (key === UNGROUPED_MONTH) lastList = undefined;
    else [lastDate, lastList] = [date, list];
  }
  return [...groups.entries()]
    .sort(([a], [b]) => (a < b ? 1 : a > b ? -1 : 0))
    .map(([key, list]) => ({ key, rows: list }));
}

export function monthLabel(key: string): string {
  const [year, month] = key.split("-");
  const index = Number(month) - 1;
  if (!year || !Number.isInteger(index) || index < 0 || index > 11) {
    if (key !== UNGROUPED_MONTH) console.error(`Nieczytelny klucz miesiąca "${key}"`);
    return key;
  }
  return `${MONTH_NAMES[index]} ${year}`;
}

export type DisplayItem = { kind: "month"; key: string; rows: InvoiceRow[] } | { kind: "row"; row: InvoiceRow };

// The items the table draws, each made when first asked for: the table asks only for those on
// screen and near it, so a list of 100,000 rows holds its month groups and the items drawn so
// far, not an item a row. An item asked for again is the same object (its row is not drawn
// again for a new one). `keyAt` and `estimateAt` give an item's key and height estimate
// without making it (the table lays out every item from them); `visibleRows`: the readable
// rows of open months, in item order.
export type DisplayList = {
  readonly length: number;
  at(index: number): DisplayItem | undefined;
  keyAt(index: number): number | string | undefined;
  estimateAt(index: number): number;
  visibleRows(): InvoiceRow[];
};

const inRange = (index: number, length: number) => Number.isInteger(index) && index >= 0 && index < length;

function rowItems(rows: InvoiceRow[]): DisplayList {
  const made = new Map<number, DisplayItem>();
  return {
    length: rows.length,
    at(index) {
      if (!inRange(index, rows.length)) return undefined;
      let item = made.get(index);
      if (!item) made.set(index, (item = { kind: "row", row: rows[index] }));
      return item;
    },
    keyAt: (index) => (inRange(index, rows.length) ? rows[index].id : undefined),
    estimateAt: () => INVOICE_ROW_ESTIMATE,
    visibleRows: () => rows.filter(readable),
  };
}

export function displayList(rows: InvoiceRow[], grouped: boolean, collapsed: ReadonlySet<string>): DisplayList {
  if (!grouped) return rowItems(rows);
  const groups = groupByMonth(rows);
  const headings: DisplayItem[] = groups.map((group) => ({ kind: "month", key: group.key, rows: group.rows }));
  const open = groups.map((group) => !collapsed.has(group.key));
  // Each group's heading's index; its rows follow it when the month is open.
  const starts: number[] = [];
  let length = 0;
  groups.forEach((group, g) => {
    starts.push(length);
    length += 1 + (open[g] ? group.rows.length : 0);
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
  const made = new Map<number, DisplayItem>();
  return {
    length,
    at(index) {
      if (!inRange(index, length)) return undefined;
      const g = groupAt(index);
      const offset = index - starts[g];
      if (offset === 0) return headings[g];
      let item = made.get(index);
      if (!item) made.set(index, (item = { kind: "row", row: groups[g].rows[offset - 1] }));
      return item;
    },
    keyAt(index) {
      if (!inRange(index, length)) return undefined;
      const g = groupAt(index);
      const offset = index - starts[g];
      return offset === 0 ? `month-${groups[g].key}` : groups[g].rows[offset - 1].id;
    },
    estimateAt(index) {
      if (!inRange(index, length)) return INVOICE_ROW_ESTIMATE;
      return index === starts[groupAt(index)] ? MONTH_ROW_ESTIMATE : INVOICE_ROW_ESTIMATE;
    },
    visibleRows: () => groups.flatMap((group, g) => (open[g] ? group.rows.filter(readable) : [])),
  };
}

export function displayItems(rows: InvoiceRow[], grouped: boolean, collapsed: ReadonlySet<string>): DisplayItem[] {
  const list = displayList(rows, grouped, collapsed);
  return Array.from({ length: list.length }, (_, index) => list.at(index)!);
}

// `visible` is worked out when first read: with nothing selected the header's check box does
// not depend on it, so a first look at a long list does not walk it for that.
export type ListView = { readonly items: DisplayList; readonly visible: InvoiceRow[] };

function viewOf(items: DisplayList): ListView {
  let visible: InvoiceRow[] | undefined;
  return {
    items,
    get visible() {
      return (visible ??= items.visibleRows());
    },
  };
}

// The view of the last list drawn, kept across visits to the page: a return with the same rows,
// grouping and collapsed months (the same arrays, as the query cache and the store hold them)
// reuses it instead of walking a list of 100,000 rows twice again. One view only.
let lastView: { rows: InvoiceRow[]; grouped: boolean; collapsed: readonly string[]; view: ListView } | null = null;

export function listView(rows: InvoiceRow[], grouped: boolean, collapsed: readonly string[]): ListView {
  if (lastView && lastView.rows === rows && lastView.grouped === grouped && lastView.collapsed === collapsed) return lastView.view;
  const view = viewOf(displayList(rows, grouped, new Set(collapsed)));
  lastView = { rows, grouped, collapsed, view };
  return view;
}

// A row's key is its invoice's id, a month's its text: the table keeps a key an item of the
// list, and a number takes no string of its own (100,000 of them in a large company's list).
export const itemKey = (item: DisplayItem): number | string => (item.kind === "month" ? `month-${item.key}` : item.row.id);
// The heights the rows have at the default font size (a month's heading 39 px, an invoice 37 px):
// the table measures every row it draws, and each row whose height differs from its estimate
// moves the ones below and draws the table once more, so a wrong guess costs frames before
// the list settles.
export const MONTH_ROW_ESTIMATE = 39;
export const INVOICE_ROW_ESTIMATE = 37;
export const itemEstimate = (item: DisplayItem | undefined) => (item?.kind === "month" ? MONTH_ROW_ESTIMATE : INVOICE_ROW_ESTIMATE);

// The rows "Zaznacz wszystkie" takes: readable rows of open months, or of all rows ungrouped.
export function visibleReadableRows(items: DisplayItem[]): InvoiceRow[] {
  return items.flatMap((item) => (item.kind === "row" && readable(item.row) ? [item.row] : []));
}

export type CheckState = { checked: boolean; mixed: boolean; disabled: boolean };

const CLEAR: CheckState = { checked: false, mixed: false, disabled: false };
const CLEAR_DISABLED: CheckState = { checked: false, mixed: false, disabled: true };

// The same state object for a month while nothing is selected, so its heading is not drawn again.
export function monthCheckState(rows: InvoiceRow[], selection: ReadonlySet<number>, running: boolean): CheckState {
  if (selection.size === 0) return running || !rows.some(readable) ? CLEAR_DISABLED : CLEAR;
  const ids = rows.filter(readable).map((row) => row.id);
  const chosen = ids.filter((id) => selection.has(id)).length;
  return {
    checked: ids.length > 0 && chosen === ids.length,
    mixed: chosen > 0 && chosen < ids.length,
    disabled: running || ids.length === 0,
  };
}

export function headerCheckState(visible: InvoiceRow[], selection: ReadonlySet<number>, running: boolean): CheckState {
  const all = visible.length > 0 && visible.every((row) => selection.has(row.id));
  return { checked: all, mixed: selection.size > 0 && !all, disabled: running };
}

// A month's check box: all its readable rows out when all are in, else all in.
export function toggleMonth(rows: InvoiceRow[], selection: ReadonlySet<number>): Set<number> {
  const ids = rows.filter(readable).map((row) => row.id);
  const next = new Set(selection);
  if (ids.length > 0 && ids.every((id) => next.has(id))) for (const id of ids) next.delete(id);
  else for (const id of ids) next.add(id);
  return next;
}

// The header's check box: empties the selection when every visible readable row is in (or
// there is none), else adds them.
export function toggleAll(visible: InvoiceRow[], selection: ReadonlySet<number>): Set<number> {
  if (visible.length === 0 || visible.every((row) => selection.has(row.id))) return new Set();
  const next = new Set(selection);
  for (const row of visible) next.add(row.id);
  return next;
}

// The same set when nothing was dropped, so that nothing redraws.
export function pruneSelection(selection: Set<number>, rows: InvoiceRow[]): Set<number> {
  if (selection.size === 0) return selection;
  const present = new Set(rows.map((row) => row.id));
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
