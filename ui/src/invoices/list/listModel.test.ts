import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  displayItems,
  displayList,
  itemEstimate,
  listView,
  groupByMonth,
  headerCheckState,
  itemKey,
  monthCheckState,
  monthLabel,
  oldestSynced,
  olderOutcome,
  pruneSelection,
  reachesFloor,
  rowMark,
  scrollAreaHeight,
  toggleAll,
  toggleMonth,
  visibleReadableRows,
  type DisplayList,
  type InvoiceRow,
} from "./listModel";
import { listRecords } from "../../shared/ipc";
import { bulkCounts } from "./bulk";
import { row } from "./rows.fixture";

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

const unreadableType = { invoice_type: { unreadable: "XX" } } as Partial<InvoiceRow>;

describe("month groups", () => {
  const rows = [
    row(1, { month_assignment_date: "2026-03-02" }),
    row(2, { month_assignment_date: "2026-1" }),
    row(3, { month_assignment_date: "2026-04-01" }),
    row(4, { month_assignment_date: null }),
    row(5, { month_assignment_date: "2026-03-31" }),
  ];

  it("orders months newest first with the unreadable ones last, rows in result order", () => {
    expect(groupByMonth(rows).map((group) => [group.key, group.rows.map((r) => r.id)])).toEqual([
      ["2026-04", [3]],
      ["2026-03", [1, 5]],
      ["0000-00", [2, 4]],
    ]);
    expect(console.error).toHaveBeenCalledTimes(2);
  });

  it("runs of one date, months that come back and unreadable dates in a row group as one by one", () => {
    const dates = ["2026-03-02", "2026-03-02", "2026-04-01", "2026-03-02", "bad", "bad", "2026-04-01", "2026-04-01x", "20a6-04-01", "2026-03-02"];
    const list = dates.map((date, index) => row(index + 1, { month_assignment_date: date }));
    expect(groupByMonth(list).map((group) => [group.key, group.rows.map((r) => r.id)])).toEqual([
      ["2026-04", [3, 7, 8]],
      ["2026-03", [1, 2, 4, 10]],
      ["0000-00", [5, 6, 9]],
    ]);
    expect(console.error).toHaveBeenCalledTimes(3);
  });

  it.each([
    ["2026-03", "Marzec 2026"],
    ["2025-12", "Grudzień 2025"],
    ["2026-01", "Styczeń 2026"],
    ["0000-00", "0000-00"],
    ["2026-13", "2026-13"],
  ])("%s is labelled %s", (key, label) => expect(monthLabel(key)).toBe(label));

  it("a collapsed month keeps its header and full count but hides its rows", () => {
    const items = displayItems(rows, true, new Set(["2026-03"]));
    expect(items.map(itemKey)).toEqual(["month-2026-04", 3, "month-2026-03", "month-0000-00", 2, 4]);
    const march = items.find((item) => item.kind === "month" && item.key === "2026-03");
    expect(march?.kind === "month" && march.rows.length).toBe(2);
    expect(visibleReadableRows(items).map((r) => r.id)).toEqual([3, 2, 4]);
  });

  // The table lays every item out by its key and estimate and draws those it asks for: the
  // three agree at every index, and an item asked for again is the same object.
  it.each([
    ["grouped", true, new Set<string>()],
    ["grouped with months collapsed", true, new Set(["2026-03", "0000-00"])],
    ["grouped with the first month collapsed", true, new Set(["2026-04"])],
    ["ungrouped", false, new Set(["2026-03"])],
  ])("gives each item's key and estimate without making it: %s", (_name, grouped, collapsed) => {
    const list = displayList(rows, grouped, collapsed);
    const items = displayItems(rows, grouped, collapsed);
    expect(list.length).toBe(items.length);
    for (let index = 0; index < items.length; ++index) {
      expect(list.keyAt(index), `key at ${index}`).toBe(itemKey(items[index]));
      expect(list.estimateAt(index), `estimate at ${index}`).toBe(itemEstimate(items[index]));
      expect(list.at(index)).toBe(list.at(index));
    }
    for (const outside of [-1, items.length, 1.5]) {
      expect(list.at(outside)).toBeUndefined();
      expect(list.keyAt(outside)).toBeUndefined();
    }
    expect(list.visibleRows()).toEqual(visibleReadableRows(items));
  });

  it("without grouping every row is an item, collapsed months or not", () => {
    expect(displayItems(rows, false, new Set(["2026-03"])).map(itemKey)).toEqual([1, 2, 3, 4, 5]);
  });
});

describe("selection", () => {
  const month = [row(1), row(2), row(3, unreadableType)];

  it.each<[number[], boolean, { checked: boolean; mixed: boolean; disabled: boolean }]>([
    [[], false, { checked: false, mixed: false, disabled: false }],
    [[], true, { checked: false, mixed: false, disabled: true }],
    [[1], false, { checked: false, mixed: true, disabled: false }],
    [[1, 2], false, { checked: true, mixed: false, disabled: false }],
    [[1, 2], true, { checked: true, mixed: false, disabled: true }],
  ])("a month with %j selected (running %s)", (selected, running, state) =>
    expect(monthCheckState(month, new Set(selected), running)).toEqual(state),
  );

  it("a month of unreadable rows only cannot be ticked", () => {
    expect(monthCheckState([row(9, unreadableType)], new Set(), false).disabled).toBe(true);
  });

  it("ticking a month adds its readable rows and unticks them once all are in", () => {
    const once = toggleMonth(month, new Set([7]));
    expect([...once].sort()).toEqual([1, 2, 7]);
    expect([...toggleMonth(month, once)]).toEqual([7]);
  });

  it("the header follows the visible readable rows", () => {
    const items = displayItems([row(1), row(2, unreadableType), row(3, { month_assignment_date: "2026-02-01" })], true, new Set(["2026-02"]));
    const visible = visibleReadableRows(items);
    expect(visible.map((r) => r.id)).toEqual([1]);
    expect(headerCheckState(visible, new Set([1]), false)).toEqual({ checked: true, mixed: false, disabled: false });
    expect(headerCheckState(visible, new Set([3]), false)).toEqual({ checked: false, mixed: true, disabled: false });
    expect(headerCheckState([], new Set(), false).checked).toBe(false);
    expect([...toggleAll(visible, new Set([3]))].sort()).toEqual([1, 3]);
    expect(toggleAll(visible, new Set([1, 3])).size).toBe(0);
    expect(toggleAll([], new Set([3])).size).toBe(0);
  });

  it("a refresh drops vanished ids and keeps the same set when none vanished", () => {
    const selection = new Set([1, 2]);
    expect(pruneSelection(selection, [row(1), row(2), row(3)])).toBe(selection);
    expect([...pruneSelection(selection, [row(2)])]).toEqual([2]);
  });

  it.each<[Partial<InvoiceRow>, string | null]>([
    [{ is_read: false }, "unread"],
    [{ is_read: false, is_paid: true }, "unread"],
    [{ is_read: true }, "unpaid"],
    [{ is_read: true, internal_is_paid: true }, null],
    [{ is_read: true, is_paid: true }, null],
  ])("row mark of %j is %s", (over, mark) => expect(rowMark(row(1, over))).toBe(mark));
});

describe("older invoices", () => {
  it.each([
    [{ issued_oldest_date: "2026-01-15", received_oldest_date: "2026-01-15" }, true],
    [{ issued_oldest_date: "2026-02-01T00:00:00Z", received_oldest_date: "2026-02-01" }, true],
    [{ issued_oldest_date: "2026-02-01T00:00:01Z", received_oldest_date: "2026-01-01" }, false],
    [{ issued_oldest_date: "2026-01-15", received_oldest_date: null }, false],
    [{}, false],
  ])("%j reaches the floor: %s", (state, floor) => expect(reachesFloor(state)).toBe(floor));

  it("the footer shows the earlier of the two dates", () => {
    expect(oldestSynced({ issued_oldest_date: "2026-03-01T10:00:00Z", received_oldest_date: "2026-02-14" })).toBe("14.02.2026");
    expect(oldestSynced({ issued_oldest_date: null, received_oldest_date: "2026-05-02" })).toBe("02.05.2026");
    expect(oldestSynced({})).toBeNull();
  });

  it.each([
    [{ new_invoices: 3, updated_invoices: 1, failures: [], ksef_floor_reached: false }, { failuresLead: null, success: "Załadowano 4 starszych faktur", info: [], allLoaded: false }],
    [{ new_invoices: 0, updated_invoices: 0, failures: [], ksef_floor_reached: false }, { failuresLead: null, success: null, info: ["Brak starszych faktur do załadowania"], allLoaded: true }],
    [
      { new_invoices: 0, updated_invoices: 0, failures: [], ksef_floor_reached: true },
      { failuresLead: null, success: null, info: ["Pobrano wszystkie faktury dostępne w KSeF (od 2026-02-01)"], allLoaded: true },
    ],
    [
      { new_invoices: 2, updated_invoices: 0, failures: [{}], ksef_floor_reached: false },
      { failuresLead: "Załadowano 2 starszych faktur", success: null, info: [], allLoaded: false },
    ],
    [{ new_invoices: 0, updated_invoices: 0, failures: [{}], ksef_floor_reached: false }, { failuresLead: "Załadowano 0 starszych faktur", success: null, info: [], allLoaded: false }],
  ])("a load answering %j", (result, outcome) => expect(olderOutcome(result)).toEqual(outcome));

  it.each([
    [1000, 200, 40, 736],
    [500, 200, 0, 300],
  ])("a window of %i with the area at %i and a footer of %i gives %i", (h, top, foot, height) =>
    expect(scrollAreaHeight(h, top, foot)).toBe(height),
  );
});

describe("the view kept across visits", () => {
  const keysOf = (list: DisplayList) => Array.from({ length: list.length }, (_, index) => list.keyAt(index));
  it("is the same view for the same rows, grouping and months, and a new one when any changes", () => {
    const rows = [row(1), row(2, { month_assignment_date: "2026-02-01" })];
    const collapsed: string[] = [];
    const first = listView(rows, true, collapsed);
    expect(keysOf(first.items)).toEqual(displayItems(rows, true, new Set()).map(itemKey));
    expect(first.visible).toEqual(visibleReadableRows(displayItems(rows, true, new Set())));
    expect(listView(rows, true, collapsed)).toBe(first);
    const folded = ["2026-02"];
    expect(keysOf(listView(rows, true, folded).items)).toEqual(displayItems(rows, true, new Set(folded)).map(itemKey));
    expect(keysOf(listView(rows, false, folded).items)).toEqual([1, 2]);
    const fresh = [...rows];
    expect(listView(fresh, false, folded)).not.toBe(listView(rows, false, folded));
  });
});

describe("records the list keeps by column", () => {
  // The rows as the window writes them by column: text and flag columns listed, the rest as they are.
  const byColumn = (rows: InvoiceRow[]) => {
    const fields = Object.keys(rows[0]) as (keyof InvoiceRow)[];
    const columns = fields.map((field) => {
      const all = rows.map((r) => r[field] ?? null);
      if (typeof all[0] === "number") return all;
      const values = [...new Set(all.map((v) => JSON.stringify(v)))].reverse().map((v) => JSON.parse(v) as unknown);
      return { values, codes: all.map((v) => values.findIndex((w) => JSON.stringify(w) === JSON.stringify(v))) };
    });
    return listRecords({ count: rows.length, fields, columns }) as InvoiceRow[];
  };
  const rows = [
    row(1, { month_assignment_date: "2026-03-02", is_read: false }),
    row(2, { month_assignment_date: "2026-04-01", ...unreadableType }),
    row(3, { month_assignment_date: "2026-03-31", is_paid: true, ksef_status: "accepted", ksef_number: "K-3" }),
    row(4, { month_assignment_date: "2026-04-09", direction: "received", internal_is_paid: true }),
  ];
  const kept = byColumn(rows);
  const ids = (list: InvoiceRow[]) => list.map((r) => r.id);

  it("group, mark, select and offer actions as the rows themselves", () => {
    expect(groupByMonth(kept).map((g) => [g.key, ids(g.rows)])).toEqual(groupByMonth(rows).map((g) => [g.key, ids(g.rows)]));
    expect(ids(visibleReadableRows(displayItems(kept, true, new Set())))).toEqual([4, 1, 3]);
    expect(kept.map(rowMark)).toEqual(rows.map(rowMark));
    expect([...pruneSelection(new Set([2, 3, 9]), kept)]).toEqual([2, 3]);
    expect(bulkCounts(kept)).toEqual(bulkCounts(rows));
    expect(bulkCounts(kept)).toMatchObject({ xml: 1, delete: 2, mark_read: 1, mark_paid: 1, mark_unpaid: 1 });
  });
});
