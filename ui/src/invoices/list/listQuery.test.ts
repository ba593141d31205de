import { describe, expect, it } from "vitest";
import { monthIds, readIdList, type IdList } from "./idList";
import { idAnswer } from "./ids.fixture";
import { listRequest, tabIdsFromHeld, type ListInputs } from "./listQuery";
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
const every = readIdList(
  idAnswer(
    [
      [7, "r", "2026-04"],
      [6, "i", "2026-04"],
      [5, "?", "2026-03"],
      [4, "i", "2026-03"],
      [3, "r", "2026-03"],
    ],
    [5],
  ),
);

// A cache holding `lists` under their keys' text.
function holding(lists: [InvoiceListKeyParams, IdList][]) {
  const asked: InvoiceListKeyParams[] = [];
  const held = (key: InvoiceListKeyParams) => {
    asked.push(key);
    return lists.find(([k]) => JSON.stringify(k) === JSON.stringify(key))?.[1];
  };
  return { held, asked };
}

describe("a tab's ids from the held list of every direction", () => {
  const all = listRequest(inputs()).key;
  it.each([
    ["issued", [6, 4], [["2026-04", [6]], ["2026-03", [4]]]],
    ["received", [7, 3], [["2026-04", [7]], ["2026-03", [3]]]],
  ] as const)("gives the %s tab its ids in the list's order, in their months", (direction, ids, months) => {
    const { held } = holding([[all, every]]);
    const tab = tabIdsFromHeld(listRequest(inputs({ direction })).key, held)!;
    expect(Array.from(tab.ids)).toEqual(ids);
    expect(tab.months.map((month) => [month.key, monthIds(tab, month)])).toEqual(months);
    expect(tab.unreadable.size).toBe(0);
  });

  it("asks for the list under the same filters, the direction aside", () => {
    const filtered = inputs({ direction: "received", onlyUnpaid: true, onlyWhitelistAlerts: true, parsed: parseSearch("numer:FV") });
    const unfiltered = holding([[all, every]]);
    expect(tabIdsFromHeld(listRequest(filtered).key, unfiltered.held)).toBeUndefined();
    expect(unfiltered.asked).toEqual([listRequest({ ...filtered, direction: "all" }).key]);

    const first = readIdList(idAnswer([[7, "r", "2026-04"]]));
    const sameFilters = holding([[listRequest({ ...filtered, direction: "all" }).key, first]]);
    expect(Array.from(tabIdsFromHeld(listRequest(filtered).key, sameFilters.held)?.ids ?? [])).toEqual([7]);
  });

  it("gives nothing for the tab of every direction or without the list held", () => {
    const { held, asked } = holding([[all, every]]);
    expect(tabIdsFromHeld(all, held)).toBeUndefined();
    expect(asked).toEqual([]);
    expect(tabIdsFromHeld(listRequest(inputs({ direction: "issued" })).key, holding([]).held)).toBeUndefined();
  });
});
