import { describe, expect, it } from "vitest";
import { dateTextProblem, pastedDate, regroupDateText, shownToIso, type DateEditKind } from "./dates";

// What the browser hands the field when `inserted` replaces [start, end) of `previous`: the
// merged text and the caret after the insertion (an empty insertion is a deletion).
function browserEdit(previous: string, start: number, end: number, inserted: string, kind: DateEditKind) {
  if (kind === "deleteBackward" && start === end) start = Math.max(0, start - 1);
  if (kind === "deleteForward" && start === end) end = Math.min(previous.length, end + 1);
  const typed = previous.slice(0, start) + inserted + previous.slice(end);
  return regroupDateText(previous, typed, start + inserted.length, kind);
}

describe("typing into a date field", () => {
  it.each<[string, number, number, string, DateEditKind, string, number]>([
    // typed text replaces the selection, no digit of it kept
    ["15.03.2026", 0, 10, "3", "insert", "3", 1],
    ["15.03.2026", 0, 10, "30022026", "insert", "30.02.2026", 10],
    ["15.03.2026", 3, 5, "0", "insert", "15.02.026", 4],
    ["15.03.2026", 3, 5, "07", "insert", "15.07.2026", 6],
    // the caret moves past a dot the grouping put after it
    ["1", 1, 1, "5", "insert", "15", 2],
    ["15", 2, 2, "0", "insert", "15.0", 4],
    ["15.0", 4, 4, "3", "insert", "15.03", 5],
    ["15.03", 5, 5, "2", "insert", "15.03.2", 7],
    // a full field is overwritten after the caret
    ["15.03.2026", 0, 0, "2", "insert", "25.03.2026", 1],
    ["15.03.2026", 3, 3, "1", "insert", "15.13.2026", 4],
    // letters, minus signs and commas are not digits of a date
    ["15", 2, 2, "-", "insert", "15", 2],
    ["15.03", 5, 5, ",", "insert", "15.03", 5],
    // a deletion that only took a dot takes the digit before it
    ["15.03.2026", 3, 3, "", "deleteBackward", "10.32.026", 1],
    ["15.03.2026", 5, 5, "", "deleteForward", "15.03.026", 5],
    ["15.03.2026", 10, 10, "", "deleteBackward", "15.03.202", 9],
  ])("%j with [%i, %i) replaced by %j (%s) shows %j, caret %i", (previous, start, end, inserted, kind, text, caret) => {
    expect(browserEdit(previous, start, end, inserted, kind)).toEqual({ text, caret });
  });

  it.each([
    ["2026-02-28", "28.02.2026"],
    [" 2026-02-30 ", "30.02.2026"],
    ["5.3.2026", "05.03.2026"],
    ["05-03-2026", "05.03.2026"],
    ["05/03/2026", "05.03.2026"],
    ["5 marca 2026", undefined],
    ["2026-02", undefined],
  ])("pasting %j shows %j", (pasted, shown) => expect(pastedDate(pasted)).toBe(shown));
});

describe("a date that cannot be read", () => {
  it.each<[string, boolean, string | undefined]>([
    ["30.02.2026", false, "Nie ma takiej daty: luty 2026 ma 28 dni"],
    ["29.02.2028", true, undefined],
    ["29.02.2026", true, "Nie ma takiej daty: luty 2026 ma 28 dni"],
    ["31.04.2026", true, "Nie ma takiej daty: kwiecień 2026 ma 30 dni"],
    ["00.01.2026", true, "Nie ma takiej daty: styczeń 2026 ma 31 dni"],
    ["12.13.2026", false, "Nie ma takiej daty: miesiąc 13 (wpisz od 01 do 12)"],
    ["12.03", false, undefined],
    ["12.03", true, "Wpisz pełną datę w formacie DD.MM.RRRR"],
    ["", true, undefined],
  ])("%j (field left: %j) is faulted with %j", (shown, left, problem) => {
    expect(dateTextProblem(shown, left)).toBe(problem);
    // the form never gets such a text as a date
    if (problem !== undefined) expect(shownToIso(shown)).toBe("");
  });
});
