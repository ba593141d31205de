// The ids behind the list's filter as the window gives them (`list_invoice_ids`): the ids in
// list order, a direction a row, the runs of rows of one month and the rows that do not read.
// The list holds these for every row and the rows themselves only for those on screen.

import { UNGROUPED_MONTH } from "./listModel";

// One month's heading: its rows are the list's rows in `runs` ([first index, count] each, in
// list order), `size` of them in all.
export type IdMonth = { key: string; runs: readonly (readonly [number, number])[]; size: number };

export type IdList = {
  readonly count: number;
  readonly ids: Float64Array;
  // 'i' issued, 'r' received, '?' a direction that does not read; a character a row.
  readonly directions: string;
  // Newest month first, the rows whose month date does not read last.
  readonly months: readonly IdMonth[];
  // The runs as the window gave them, in list order.
  readonly runs: readonly (readonly [string, number])[];
  readonly unreadable: ReadonlySet<number>;
};

const DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const DIGIT_VALUE = (() => {
  const table = new Int8Array(128).fill(-1);
  for (let d = 0; d < DIGITS.length; ++d) table[DIGITS.charCodeAt(d)] = d;
  return table;
})();

const bad = (what: string) => new Error(`Niepoprawna odpowiedź aplikacji (lista identyfikatorów faktur): ${what}`);

export const EMPTY_IDS: IdList = {
  count: 0,
  ids: new Float64Array(0),
  directions: "",
  months: [],
  runs: [],
  unreadable: new Set(),
};

// The month headings from the runs: rows of one month kept together in list order, months
// newest first, the unreadable dates last.
function monthsOf(runs: readonly (readonly [string, number])[]): IdMonth[] {
  const byKey = new Map<string, { key: string; runs: [number, number][]; size: number }>();
  let at = 0;
  for (const [key, count] of runs) {
    let month = byKey.get(key);
    if (!month) byKey.set(key, (month = { key, runs: [], size: 0 }));
    month.runs.push([at, count]);
    month.size += count;
    at += count;
  }
  return [...byKey.values()].sort((a, b) => (a.key < b.key ? 1 : a.key > b.key ? -1 : 0));
}

function isMonthKey(text: string): boolean {
  return /^\d{4}-\d{2}$/.test(text);
}

export function readIdList(value: unknown): IdList {
  if (typeof value !== "object" || value === null || Array.isArray(value)) throw bad("to nie jest obiekt");
  const { count, width, ids, directions, months, unreadable } = value as Record<string, unknown>;
  if (typeof count !== "number" || !Number.isInteger(count) || count < 0) throw bad(`liczba wierszy ${JSON.stringify(count)}`);
  if (typeof width !== "number" || !Number.isInteger(width) || width < 0 || width > 8 || (count > 0 && width === 0))
    throw bad(`szerokość identyfikatora ${JSON.stringify(width)}`);
  if (typeof ids !== "string" || ids.length !== count * width)
    throw bad(`identyfikatory mają ${typeof ids === "string" ? ids.length : 0} znaków zamiast ${count * width}`);
  if (typeof directions !== "string" || directions.length !== count)
    throw bad(`kierunki mają ${typeof directions === "string" ? directions.length : 0} znaków zamiast ${count}`);
  const decoded = new Float64Array(count);
  for (let r = 0, at = 0; r < count; ++r) {
    let id = 0;
    for (let d = 0; d < width; ++d, ++at) {
      const char = ids.charCodeAt(at);
      const digit = char < 128 ? DIGIT_VALUE[char] : -1;
      if (digit < 0) throw bad(`identyfikator w wierszu ${r + 1} ma znak spoza cyfr (${JSON.stringify(ids[at])})`);
      id = id * 64 + digit;
    }
    decoded[r] = id;
    const direction = directions[r];
    if (direction !== "i" && direction !== "r" && direction !== "?")
      throw bad(`kierunek w wierszu ${r + 1} (${JSON.stringify(direction)})`);
  }
  if (!Array.isArray(months)) throw bad("brak listy miesięcy");
  const runs: [string, number][] = [];
  let total = 0;
  months.forEach((run: unknown, index) => {
    const [month, size] = Array.isArray(run) ? run : [];
    if ((month !== null && (typeof month !== "string" || !isMonthKey(month))) || typeof size !== "number" || !Number.isInteger(size) || size < 1)
      throw bad(`miesiąc ${index + 1} (${JSON.stringify(run)})`);
    runs.push([month ?? UNGROUPED_MONTH, size]);
    total += size;
  });
  if (total !== count) throw bad(`miesiące liczą ${total} wierszy zamiast ${count}`);
  if (!Array.isArray(unreadable) || !unreadable.every((id) => typeof id === "number" && Number.isInteger(id)))
    throw bad("lista nieczytelnych wierszy");
  return { count, ids: decoded, directions, months: monthsOf(runs), runs, unreadable: new Set(unreadable as number[]) };
}

// A tab's ids from the list of every direction under the same filters: the window answers the
// tab with those same rows in the same order (the direction is one more condition on the same
// query), so they can be shown while its answer is on the way.
export function idsOfDirection(list: IdList, direction: "i" | "r"): IdList {
  const ids: number[] = [];
  const runs: [string, number][] = [];
  let r = 0;
  for (const [key, size] of list.runs) {
    let kept = 0;
    for (const end = r + size; r < end; ++r)
      if (list.directions[r] === direction) {
        ids.push(list.ids[r]);
        ++kept;
      }
    if (kept === 0) continue;
    if (runs.length > 0 && runs[runs.length - 1][0] === key) runs[runs.length - 1][1] += kept;
    else runs.push([key, kept]);
  }
  const unreadable = new Set<number>();
  for (const id of ids) if (list.unreadable.has(id)) unreadable.add(id);
  return {
    count: ids.length,
    ids: Float64Array.from(ids),
    directions: direction.repeat(ids.length),
    months: monthsOf(runs),
    runs,
    unreadable,
  };
}

// The ids of a month's rows, in list order.
export function monthIds(list: IdList, month: IdMonth): number[] {
  const ids: number[] = [];
  for (const [start, size] of month.runs) for (let r = start; r < start + size; ++r) ids.push(list.ids[r]);
  return ids;
}

// Whether two answers name the same rows in the same order with the same marks.
export function sameIdList(a: IdList, b: IdList): boolean {
  if (a === b) return true;
  if (a.count !== b.count || a.directions !== b.directions || a.runs.length !== b.runs.length || a.unreadable.size !== b.unreadable.size)
    return false;
  for (let r = 0; r < a.count; ++r) if (a.ids[r] !== b.ids[r]) return false;
  for (let m = 0; m < a.runs.length; ++m) if (a.runs[m][0] !== b.runs[m][0] || a.runs[m][1] !== b.runs[m][1]) return false;
  for (const id of a.unreadable) if (!b.unreadable.has(id)) return false;
  return true;
}
