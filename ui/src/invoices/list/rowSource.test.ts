import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { readIdList } from "./idList";
import { idAnswer } from "./ids.fixture";
import { displayList, type DisplayList } from "./listModel";
import { EDGE_ROWS, ROW_BOUND, RowSource } from "./rowSource";
import { row } from "./rows.fixture";

beforeEach(() => vi.spyOn(console, "error").mockImplementation(() => {}));
afterEach(() => vi.restoreAllMocks());

// A window whose answers come when the test lets them: each call waits in `calls`.
function fakeWindow(known: (id: number) => boolean = () => true, version = () => 1) {
  const calls: { ids: number[]; answer: () => Promise<void>; fail: (cause: unknown) => Promise<void> }[] = [];
  const fetch = (ids: number[]) =>
    new Promise<ReturnType<typeof row>[]>((resolve, reject) => {
      const v = version();
      calls.push({
        ids,
        answer: async () => {
          resolve(ids.filter(known).map((id) => row(id, { contractor_name: `Klient ${v}` })));
          await Promise.resolve();
          await Promise.resolve();
        },
        fail: async (cause) => {
          reject(cause);
          await Promise.resolve();
          await Promise.resolve();
        },
      });
    });
  return { calls, fetch };
}

const range = (from: number, count: number) => Array.from({ length: count }, (_, i) => from + i);

describe("the rows the list holds", () => {
  it("asks once for rows on screen and near it, and not again while they come or once held", async () => {
    const { calls, fetch } = fakeWindow();
    const source = new RowSource(fetch);
    void source.want([1, 2, 3], [4]);
    void source.want([1, 2, 3], [4, 5]);
    expect(calls.map((call) => call.ids)).toEqual([[1, 2, 3, 4], [5]]);
    await calls[0].answer();
    await calls[1].answer();
    void source.want([1, 2, 3], [4, 5]);
    expect(calls).toHaveLength(2);
    expect(source.row(3)?.id).toBe(3);
  });

  it("holds at most its bound, the rows longest unseen going first and never those on screen", async () => {
    const { calls, fetch } = fakeWindow();
    const source = new RowSource(fetch);
    // Scrolling down a long list a screen at a time, each screen answered.
    for (let start = 1; start < 3000; start += 60) {
      const screen = range(start, 20);
      void source.want(screen, range(start + 20, 40));
      for (const call of calls.splice(0)) await call.answer();
      expect(source.size).toBeLessThanOrEqual(ROW_BOUND);
      for (const id of screen) expect(source.row(id), `row ${id} on screen`).toBeDefined();
    }
    expect(source.row(1)).toBeUndefined();
    expect(source.row(2950)).toBeDefined();
    // Back at the top: the first screen is asked for again.
    void source.want(range(1, 20));
    expect(calls.map((call) => call.ids)).toEqual([range(1, 20)]);
  });

  it("a refresh keeps the rows shown, stale, until their fresh copies come", async () => {
    let version = 1;
    const { calls, fetch } = fakeWindow(undefined, () => version);
    const source = new RowSource(fetch);
    void source.want([1, 2]);
    await calls[0].answer();
    version = 2;
    source.refresh();
    expect(source.row(1)?.contractor_name).toBe("Klient 1");
    expect(source.isStale(1)).toBe(true);
    void source.want([1, 2]);
    expect(calls[1].ids).toEqual([1, 2]);
    await calls[1].answer();
    expect(source.row(1)?.contractor_name).toBe("Klient 2");
    expect(source.isStale(1)).toBe(false);
  });

  it("an answer asked for before a refresh does not count as fresh", async () => {
    let version = 1;
    const { calls, fetch } = fakeWindow(undefined, () => version);
    const source = new RowSource(fetch);
    void source.want([1]);
    version = 2;
    source.refresh();
    await calls[0].answer();
    expect(source.row(1)?.contractor_name).toBe("Klient 1");
    expect(source.isStale(1)).toBe(true);
    void source.want([1]);
    expect(calls.map((call) => call.ids)).toEqual([[1], [1]]);
  });

  it("another company's or environment's list forgets every row, and a late answer for the old one is dropped", async () => {
    const { calls, fetch } = fakeWindow();
    const source = new RowSource(fetch);
    source.own("production:1");
    void source.want([1]);
    await calls[0].answer();
    void source.want([2]);
    source.own("test:1");
    expect(source.row(1)).toBeUndefined();
    await calls[1].answer();
    expect(source.row(2)).toBeUndefined();
    source.own("test:1");
    void source.want([1, 2]);
    expect(calls[2].ids).toEqual([1, 2]);
  });

  it("an id the window no longer has is not asked for again until the next refresh", async () => {
    const { calls, fetch } = fakeWindow((id) => id !== 2);
    const source = new RowSource(fetch);
    void source.want([1, 2, 3]);
    await calls[0].answer();
    expect(source.row(2)).toBeUndefined();
    void source.want([1, 2, 3]);
    expect(calls).toHaveLength(1);
    source.refresh();
    void source.want([2]);
    expect(calls.map((call) => call.ids)).toEqual([[1, 2, 3], [2]]);
  });

  it("a failed call is told and not made again on every frame; a refresh tries again", async () => {
    const { calls, fetch } = fakeWindow();
    const source = new RowSource(fetch);
    void source.want([1, 2]);
    await calls[0].fail("Błąd bazy");
    expect(source.error).toBe("Błąd bazy");
    expect(source.row(1)).toBeUndefined();
    void source.want([1, 2]);
    expect(calls).toHaveLength(1);
    source.refresh();
    expect(source.error).toBeNull();
    void source.want([1, 2]);
    expect(calls).toHaveLength(2);
    await calls[1].answer();
    expect(source.row(2)?.id).toBe(2);
  });

  it("a selection's rows are the held ones and the rest fetched in parts, in the order asked, none kept", async () => {
    const fetched: number[][] = [];
    const source = new RowSource(async (ids) => {
      fetched.push(ids);
      return ids.filter((id) => id !== 6).map((id) => row(id));
    });
    await source.want([1, 2]);
    const rows = await source.rowsOf([5, 1, 6, 7, 2, 8], 2);
    expect(rows.map((r) => r.id)).toEqual([5, 1, 7, 2, 8]);
    expect(fetched).toEqual([[1, 2], [5, 6], [7, 8]]);
    expect(source.row(5)).toBeUndefined();
  });
});

describe("a list of 100,000 invoices", () => {
  const rows = Array.from({ length: 100_000 }, (_, r) => {
    const month = `2025-${String(12 - Math.floor(r / 8400)).padStart(2, "0")}`;
    return [200_000 - r, r % 2 === 0 ? "i" : "r", month] as const;
  });
  const every = readIdList(idAnswer(rows));
  const screenOf = (items: DisplayList, first: number, count: number) => {
    const ids: number[] = [];
    for (let index = first; index < first + count; ++index) {
      const item = items.at(index);
      if (item?.kind === "row") ids.push(item.id);
    }
    return ids;
  };

  it("asks only for the first screen's rows and those just below it", async () => {
    const { calls, fetch } = fakeWindow();
    const source = new RowSource(fetch);
    const items = displayList(every, true, new Set());
    expect(every.months[0].size).toBe(8400);
    void source.want(screenOf(items, 0, 20), screenOf(items, 20, EDGE_ROWS));
    expect(calls).toHaveLength(1);
    expect(calls[0].ids).toEqual(Array.from(every.ids.subarray(0, 39)));
    await calls[0].answer();
    expect(source.size).toBe(39);
  });

  it("a filter's change is answered by the new ids: only its rows not held are asked for", async () => {
    const { calls, fetch } = fakeWindow();
    const source = new RowSource(fetch);
    const items = displayList(every, true, new Set());
    void source.want(screenOf(items, 0, 20), screenOf(items, 20, EDGE_ROWS));
    await calls[0].answer();
    // The tab of issued invoices: its ids from the window, half of them held already.
    const issued = readIdList(idAnswer(rows.filter(([, direction]) => direction === "i")));
    const tab = displayList(issued, true, new Set());
    const screen = screenOf(tab, 0, 20);
    expect(screen.every((id) => issued.directions.length > 0 && id % 2 === 0)).toBe(true);
    void source.want(screen, screenOf(tab, 20, EDGE_ROWS));
    expect(calls).toHaveLength(2);
    const held = new Set(calls[0].ids);
    expect(calls[1].ids.some((id) => held.has(id))).toBe(false);
    expect(calls[1].ids).toEqual([...screen, ...screenOf(tab, 20, EDGE_ROWS)].filter((id) => !held.has(id)));
  });
});

describe("the rows of a large selection", () => {
  it("a tick more fetches only the new row; a refresh or an empty selection lets them go", async () => {
    const fetched: number[][] = [];
    const source = new RowSource(async (ids) => {
      fetched.push(ids);
      return ids.map((id) => row(id));
    });
    const all = range(1, 3000);
    expect((await source.rowsOf(all)).length).toBe(3000);
    expect(fetched.map((ids) => ids.length)).toEqual([2000, 1000]);
    expect(source.known(2999)?.id).toBe(2999);
    expect(source.size).toBe(0);
    fetched.length = 0;
    expect((await source.rowsOf([...all, 3001])).map((r) => r.id).slice(-2)).toEqual([3000, 3001]);
    expect(fetched).toEqual([[3001]]);
    // A row unticked is let go.
    await source.rowsOf(all.slice(1));
    expect(source.known(1)).toBeUndefined();
    source.refresh();
    expect(source.known(2)).toBeUndefined();
    fetched.length = 0;
    await source.rowsOf([2, 3]);
    expect(fetched).toEqual([[2, 3]]);
    source.dropPicked();
    expect(source.known(2)).toBeUndefined();
  });

  it("after a refresh a selection keeps its rows as they were until the fresh copies come", async () => {
    const { calls, fetch } = fakeWindow(() => true, () => calls.length);
    const source = new RowSource(fetch);
    // Rows 1-3 held from the screen, rows 7-8 fetched for the selection only.
    void source.want([1, 2, 3]);
    await calls[0].answer();
    const picked = source.rowsOf([1, 2, 3, 7, 8]);
    await calls[1].answer();
    await picked;
    source.refresh();
    // Nothing is fresh, yet every selected row is there to show and to act on.
    for (const id of [1, 2, 3, 7, 8]) {
      expect(source.known(id), `row ${id} fresh`).toBeUndefined();
      expect(source.latest(id)?.id, `row ${id} as last had`).toBe(id);
    }
    expect(source.latest(9)).toBeUndefined();
    const fresh = source.rowsOf([1, 2, 3, 7, 8]);
    await calls[2].answer();
    await fresh;
    expect(source.latest(7)?.contractor_name).toBe("Klient 2");
    source.dropPicked();
    expect(source.latest(7)).toBeUndefined();
    expect(source.latest(1)?.id).toBe(1);
  });
});
