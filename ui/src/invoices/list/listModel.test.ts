import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  displayItems,
  displayList,
  itemEstimate,
  listView,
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
  type DisplayList,
  type InvoiceRow,
} from "./listModel";
import { listRecords } from "../../shared/ipc";
import { bulkCounts } from "./bulk";
import { monthIds, readIdList } from "./idList";
import { idAnswer } from "./ids.fixture";
import { row } from "./rows.fixture";

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

const unreadableType = { invoice_type: { unreadable: "XX" } } as Partial<InvoiceRow>;

describe("month headings", () => {
  // The window's runs: months that come back and dates that do not read (null) in between.
  const list = readIdList(
    idAnswer(
      [
        [1, "i", "2026-03"],
        [2, "i", null],
        [3, "i", "2026-04"],
        [4, "i", null],
        [5, "i", "2026-03"],
      ],
      [],
    ),
  );

  it("orders months newest first with the unreadable dates last, rows in list order", () => {
    expect(list.months.map((month) => [month.key, monthIds(list, month), month.size])).toEqual([
      ["2026-04", [3], 1],
      ["2026-03", [1, 5], 2],
      ["0000-00", [2, 4], 2],
    ]);
  });

  it.each([
    ["2026-03", "Marzec 2026"],
    ["2025-12", "Grudzień 2025"],
    ["2026-01", "Styczeń 2026"],
    ["0000-00", "0000-00"],
    ["2026-13", "2026-13"],
  ])("%s is labelled %s", (key, label) => expect(monthLabel(key)).toBe(label));

  it("a collapsed month keeps its heading and full count but hides its rows", () => {
    const items = displayItems(list, true, new Set(["2026-03"]));
    expect(items.map(itemKey)).toEqual(["month-2026-04", 3, "month-2026-03", "month-0000-00", 2, 4]);
    const march = items.find((item) => item.kind === "month" && item.key === "2026-03");
    expect(march?.kind === "month" && march.month.size).toBe(2);
    expect(displayList(list, true, new Set(["2026-03"])).visibleIds()).toEqual([3, 2, 4]);
  });

  // The table lays every item out by its key and estimate and draws those it asks for: the
  // three agree at every index, and an item asked for again is the same object.
  it.each([
    ["grouped", true, new Set<string>()],
    ["grouped with months collapsed", true, new Set(["2026-03", "0000-00"])],
    ["grouped with the first month collapsed", true, new Set(["2026-04"])],
    ["ungrouped", false, new Set(["2026-03"])],
  ])("gives each item's key and estimate without making it: %s", (_name, grouped, collapsed) => {
    const items = displayList(list, grouped, collapsed);
    const made = displayItems(list, grouped, collapsed);
    expect(items.length).toBe(made.length);
    for (let index = 0; index < made.length; ++index) {
      expect(items.keyAt(index), `key at ${index}`).toBe(itemKey(made[index]));
      expect(items.estimateAt(index), `estimate at ${index}`).toBe(itemEstimate(made[index]));
      expect(items.at(index)).toBe(items.at(index));
    }
    for (const outside of [-1, made.length, 1.5]) {
      expect(items.at(outside)).toBeUndefined();
      expect(items.keyAt(outside)).toBeUndefined();
    }
  });

  it("without grouping every row is an item in list order, collapsed months or not", () => {
    expect(displayItems(list, false, new Set(["2026-03"])).map(itemKey)).toEqual([1, 2, 3, 4, 5]);
  });

  it("a month of 3,287 rows is one heading with its count, its rows found by index", () => {
    const rows = Array.from({ length: 3287 }, (_, r) => [10_000 - r, "r", "2025-12"] as const);
    const big = readIdList(idAnswer([[20_000, "i", "2026-01"], ...rows]));
    const items = displayList(big, true, new Set());
    expect(items.length).toBe(2 + 1 + 3287);
    const heading = items.at(2);
    expect(heading?.kind === "month" && [monthLabel(heading.key), heading.month.size]).toEqual(["Grudzień 2025", 3287]);
    expect(items.keyAt(3)).toBe(10_000);
    expect(items.keyAt(items.length - 1)).toBe(10_000 - 3286);
  });
});

describe("selection by id", () => {
  const month = [1, 2, 3];
  const unreadable = new Set([3]);

  it.each<[number[], boolean, { checked: boolean; mixed: boolean; disabled: boolean }]>([
    [[], false, { checked: false, mixed: false, disabled: false }],
    [[], true, { checked: false, mixed: false, disabled: true }],
    [[1], false, { checked: false, mixed: true, disabled: false }],
    [[1, 2], false, { checked: true, mixed: false, disabled: false }],
    [[1, 2], true, { checked: true, mixed: false, disabled: true }],
  ])("a month with %j selected (running %s)", (selected, running, state) =>
    expect(monthCheckState(month, unreadable, new Set(selected), running)).toEqual(state),
  );

  it("a month of unreadable rows only cannot be ticked", () => {
    expect(monthCheckState([9], new Set([9]), new Set(), false).disabled).toBe(true);
    expect(monthCheckState([9], new Set([9]), new Set([1]), false).disabled).toBe(true);
  });

  it("ticking a month adds its readable rows and unticks them once all are in", () => {
    const once = toggleMonth(month, unreadable, new Set([7]));
    expect([...once].sort()).toEqual([1, 2, 7]);
    expect([...toggleMonth(month, unreadable, once)]).toEqual([7]);
  });

  it("the header follows the visible readable rows", () => {
    const list = readIdList(
      idAnswer(
        [
          [1, "i", "2026-03"],
          [2, "i", "2026-03"],
          [3, "i", "2026-02"],
        ],
        [2],
      ),
    );
    const visible = displayList(list, true, new Set(["2026-02"])).visibleIds();
    expect(visible).toEqual([1]);
    expect(headerCheckState(visible, new Set([1]), false)).toEqual({ checked: true, mixed: false, disabled: false });
    expect(headerCheckState(visible, new Set([3]), false)).toEqual({ checked: false, mixed: true, disabled: false });
    expect(headerCheckState([], new Set(), false).checked).toBe(false);
    expect([...toggleAll(visible, new Set([3]))].sort()).toEqual([1, 3]);
    expect(toggleAll(visible, new Set([1, 3])).size).toBe(0);
    expect(toggleAll([], new Set([3])).size).toBe(0);
    expect(displayList(list, false, new Set()).visibleIds()).toEqual([1, 3]);
  });

  it("a refresh drops vanished ids and keeps the same set when none vanished", () => {
    const selection = new Set([1, 2]);
    const three = readIdList(idAnswer([[1, "i", "2026-03"], [2, "i", "2026-03"], [3, "i", "2026-03"]]));
    expect(pruneSelection(selection, three)).toBe(selection);
    expect([...pruneSelection(selection, readIdList(idAnswer([[2, "i", "2026-03"]])))]).toEqual([2]);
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
  it("is the same view for the same ids, grouping and months, and a new one when any changes", () => {
    const ids = readIdList(idAnswer([[1, "i", "2026-03"], [2, "i", "2026-02"]]));
    const collapsed: string[] = [];
    const first = listView(ids, true, collapsed);
    expect(keysOf(first.items)).toEqual(displayItems(ids, true, new Set()).map(itemKey));
    expect(first.visible).toEqual([1, 2]);
    expect(listView(ids, true, collapsed)).toBe(first);
    const folded = ["2026-02"];
    expect(keysOf(listView(ids, true, folded).items)).toEqual(displayItems(ids, true, new Set(folded)).map(itemKey));
    expect(keysOf(listView(ids, false, folded).items)).toEqual([1, 2]);
    const fresh = readIdList(idAnswer([[1, "i", "2026-03"], [2, "i", "2026-02"]]));
    expect(listView(fresh, false, folded)).not.toBe(listView(ids, false, folded));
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

  it("mark and offer actions as the rows themselves", () => {
    expect(kept.map(rowMark)).toEqual(rows.map(rowMark));
    expect(bulkCounts(kept)).toEqual(bulkCounts(rows));
    expect(bulkCounts(kept)).toMatchObject({ xml: 1, delete: 2, mark_read: 1, mark_paid: 1, mark_unpaid: 1 });
  });
});
