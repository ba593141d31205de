import { describe, expect, it } from "vitest";
import { idsOfDirection, monthIds, readIdList, sameIdList } from "./idList";
import { encodeIds, idAnswer } from "./ids.fixture";

describe("the id list as the window writes it", () => {
  // The widths the window switches at: the highest id 63 fits one digit, 64 needs two.
  it.each([
    [63, 1],
    [64, 2],
    [4095, 2],
    [4096, 3],
    [262_143, 3],
    [262_144, 4],
    [2 ** 40 + 7, 7],
  ])("reads ids up to %i in %i digits each", (highest, width) => {
    const ids = [highest, 1, 0, Math.floor(highest / 2)];
    const text = encodeIds(ids, width);
    expect(text.length).toBe(ids.length * width);
    const list = readIdList({ count: 4, width, ids: text, directions: "iri?", months: [["2026-03", 4]], unreadable: [] });
    expect(Array.from(list.ids)).toEqual(ids);
  });

  it("reads an empty list", () => {
    const list = readIdList({ count: 0, width: 0, ids: "", directions: "", months: [], unreadable: [] });
    expect(list.count).toBe(0);
    expect(list.months).toEqual([]);
  });

  it("keeps each month's rows together, newest first and the unreadable dates last", () => {
    const list = readIdList(
      idAnswer(
        [
          [9, "i", "2026-04"],
          [8, "r", null],
          [7, "i", "2026-03"],
          [6, "r", "2026-04"],
        ],
        [8],
      ),
    );
    expect(list.months.map((month) => [month.key, month.size, monthIds(list, month)])).toEqual([
      ["2026-04", 2, [9, 6]],
      ["2026-03", 1, [7]],
      ["0000-00", 1, [8]],
    ]);
    expect([...list.unreadable]).toEqual([8]);
  });

  // Each fault of the answer is refused with what is wrong and where, not read as something else.
  it.each<[string, Record<string, unknown>, RegExp]>([
    ["a count that is no number", { count: "3" }, /liczba wierszy/],
    ["ids shorter than the count", { ids: "AB" }, /identyfikatory mają 2 znaków zamiast 3/],
    ["a character outside the digits", { ids: "AB*" }, /wierszu 3 ma znak spoza cyfr/],
    ["a direction too few", { directions: "ii" }, /kierunki mają 2 znaków zamiast 3/],
    ["an unknown direction", { directions: "iix" }, /kierunek w wierszu 3/],
    ["months short of the count", { months: [["2026-03", 2]] }, /miesiące liczą 2 wierszy zamiast 3/],
    ["a month that is no month", { months: [["marzec", 3]] }, /miesiąc 1/],
    ["an empty run", { months: [["2026-03", 0], ["2026-02", 3]] }, /miesiąc 1/],
    ["unreadable ids that are not numbers", { unreadable: ["7"] }, /nieczytelnych/],
    ["a width of nothing for rows", { width: 0, ids: "" }, /szerokość/],
  ])("refuses %s", (_name, over, message) => {
    const good = { count: 3, width: 1, ids: "ABC", directions: "iri", months: [["2026-03", 3]], unreadable: [] };
    expect(() => readIdList({ ...good, ...over })).toThrow(message);
  });

  it("a tab's ids are the list's rows of its direction in order, their months joined", () => {
    const list = readIdList(
      idAnswer(
        [
          [6, "i", "2026-04"],
          [5, "r", "2026-04"],
          [4, "i", "2026-04"],
          [3, "r", "2026-03"],
          [2, "i", "2026-03"],
        ],
        [4],
      ),
    );
    const issued = idsOfDirection(list, "i");
    expect(Array.from(issued.ids)).toEqual([6, 4, 2]);
    expect(issued.runs).toEqual([
      ["2026-04", 2],
      ["2026-03", 1],
    ]);
    expect([...issued.unreadable]).toEqual([4]);
    expect(sameIdList(issued, readIdList(idAnswer([[6, "i", "2026-04"], [4, "i", "2026-04"], [2, "i", "2026-03"]], [4])))).toBe(true);
    expect(sameIdList(issued, readIdList(idAnswer([[6, "i", "2026-04"], [4, "i", "2026-04"], [2, "i", "2026-03"]])))).toBe(false);
  });
});
