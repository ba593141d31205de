import { describe, expect, it } from "vitest";
import { listRequest, shareHeldRows, tabRowsFromHeld, type ListInputs } from "./listQuery";
import { listRecords } from "../../shared/ipc";
import type { InvoiceRow } from "./listModel";
import { row } from "./rows.fixture";
import { parseSearch } from "./search";
import type { InvoiceListKeyParams } from "../../shared/queryKeys";

const inputs = (over: Partial<ListInputs> = {}): ListInputs => ({
  direction: "all",
  parsed: parseSearch(""),
  storeStatusFilter: null,
  onlyUnpaid: false,
  onlyOutsideKsef: false,
  showAllUnits: false,
  onlyWhitelistAlerts: false,
  ...over,
});

// The list of every direction as the back end orders it (newest first), with a row whose
// stored direction cannot be read.
const every: InvoiceRow[] = [
  row(7, { direction: "received", month_assignment_date: "2026-04-02" }),
  row(6, { direction: "issued", month_assignment_date: "2026-04-01" }),
  row(5, { direction: { unreadable: "XX" } as unknown as InvoiceRow["direction"] }),
  row(4, { direction: "issued", month_assignment_date: "2026-03-02" }),
  row(3, { direction: "received", month_assignment_date: "2026-03-01" }),
];

// A cache holding `lists` under their keys' text.
function holding(lists: [InvoiceListKeyParams, InvoiceRow[]][]) {
  const asked: InvoiceListKeyParams[] = [];
  const held = (key: InvoiceListKeyParams) => {
    asked.push(key);
    return lists.find(([k]) => JSON.stringify(k) === JSON.stringify(key))?.[1];
  };
  return { held, asked };
}

describe("a tab's rows from the held list of every direction", () => {
  const all = listRequest(inputs()).key;
  it.each([
    ["issued", [6, 4]],
    ["received", [7, 3]],
  ] as const)("gives the %s tab its rows in the list's order", (direction, ids) => {
    const { held } = holding([[all, every]]);
    const rows = tabRowsFromHeld(listRequest(inputs({ direction })).key, held);
    expect(rows?.map((r) => r.id)).toEqual(ids);
  });

  it("asks for the list under the same filters, the direction aside", () => {
    const filtered = inputs({ direction: "received", onlyUnpaid: true, onlyWhitelistAlerts: true, parsed: parseSearch("numer:FV") });
    const unfiltered = holding([[all, every]]);
    expect(tabRowsFromHeld(listRequest(filtered).key, unfiltered.held)).toBeUndefined();
    expect(unfiltered.asked).toEqual([listRequest({ ...filtered, direction: "all" }).key]);

    const sameFilters = holding([[listRequest({ ...filtered, direction: "all" }).key, every.slice(0, 1)]]);
    expect(tabRowsFromHeld(listRequest(filtered).key, sameFilters.held)?.map((r) => r.id)).toEqual([7]);
  });

  it("gives nothing for the tab of every direction or without the list held", () => {
    const { held, asked } = holding([[all, every]]);
    expect(tabRowsFromHeld(all, held)).toBeUndefined();
    expect(asked).toEqual([]);
    expect(tabRowsFromHeld(listRequest(inputs({ direction: "issued" })).key, holding([]).held)).toBeUndefined();
  });
});

describe("a tab's answer shares the rows the list of every direction holds alike", () => {
  // Records as the window gives them: read from their answer's columns.
  const records = (table: object) => listRecords(table) as { id: number; is_paid: boolean; buyer?: unknown }[];
  const every = records({
    count: 3,
    fields: ["id", "is_paid", "buyer"],
    columns: [[1, 2, 3], { values: [true, false], codes: [0, 1, 1] }, { values: [{ unreadable: "X" }, "B"], codes: [0, 1, 1] }],
  });

  it.each([
    ["the same fields", { count: 2, fields: ["id", "is_paid", "buyer"], columns: [[1, 3], [true, false], [{ unreadable: "X" }, "B"]] }, [true, true]],
    ["one field changed since", { count: 2, fields: ["id", "is_paid", "buyer"], columns: [[1, 3], [true, true], [{ unreadable: "X" }, "B"]] }, [true, false]],
    ["an object field changed", { count: 2, fields: ["id", "is_paid", "buyer"], columns: [[1, 3], [true, false], [{ unreadable: "Y" }, "B"]] }, [false, true]],
    ["a field fewer", { count: 2, fields: ["id", "is_paid"], columns: [[1, 3], [true, false]] }, [false, false]],
    ["a row the list does not hold", { count: 1, fields: ["id", "is_paid", "buyer"], columns: [[9], [true], ["B"]] }, [false]],
  ])("%s", (_name, table, shared) => {
    const answer = records(table);
    const rows = shareHeldRows(every, answer);
    expect(rows.map((r) => r.id)).toEqual(answer.map((r) => r.id));
    expect(rows.map((r) => every.includes(r))).toEqual(shared);
    rows.forEach((r, i) => expect(JSON.stringify(r)).toEqual(JSON.stringify(answer[i])));
  });
});
