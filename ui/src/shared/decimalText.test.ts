import { describe, expect, it } from "vitest";
import { checkDecimalText, editDecimalText, paddedDecimal, refusalHint, shownDecimal, storedDecimal, type DecimalOptions } from "./decimalText";

// [previous, selection start, selection end, inserted, options, resulting text or null, caret]
type Case = [string, number, number, string, DecimalOptions, string | null, number?];

function run(previous: string, start: number, end: number, inserted: string, options: DecimalOptions) {
  const edit = editDecimalText(previous, start, end, inserted, options);
  return edit.accepted ? { text: edit.text, caret: edit.caret } : null;
}

// Typing a text key by key, the way a keyboard delivers it, starting with a selection.
function typeOver(previous: string, start: number, end: number, keys: string, options: DecimalOptions) {
  let text = previous;
  let [from, to] = [start, end];
  for (const key of keys) {
    const edit = editDecimalText(text, from, to, key, options);
    if (!edit.accepted) continue;
    text = edit.text;
    from = to = edit.caret;
  }
  return text;
}

const negatives = { allowNegative: true };

describe("an insertion into a decimal field", () => {
  it.each<Case>([
    // a selection is replaced as text: no digit of it survives
    ["1", 0, 1, "5", {}, "5", 1],
    ["123", 1, 2, "9", {}, "193", 2],
    ["12.50", 0, 5, "7", { maxDecimals: 2 }, "7", 1],
    // the minus is a sign, wherever the caret is
    ["1", 0, 1, "-", negatives, "-", 1],
    ["5", 1, 1, "-", negatives, "-5", 2],
    ["12", 1, 1, "-", negatives, "-12", 2],
    ["-5", 2, 2, "-", negatives, "-5", 2],
    ["5", 1, 1, "-", {}, null],
    // a selection holding the sign takes it away
    ["-5", 0, 2, "3", negatives, "3", 1],
    ["-5", 1, 2, "3", negatives, "-3", 2],
    ["-5", 0, 0, "3", negatives, "-35", 2],
    // an already negative value keeps its sign where negatives are not offered
    ["-50", 3, 3, "0", {}, "-500", 4],
    // decimal comma
    ["12", 2, 2, ",", {}, "12.", 3],
    ["1.5", 3, 3, ",", {}, null],
    ["1.5", 0, 3, "2,75", { maxDecimals: 2 }, "2.75", 4],
    ["1.25", 4, 4, "9", { maxDecimals: 2 }, null],
    ["1.2345", 6, 6, "", { maxDecimals: 2 }, "1.2345", 6],
    // refused characters leave the text as it was
    ["12", 2, 2, "a", {}, null],
    ["12", 1, 1, " ", {}, "12", 1],
  ])("%j with [%i, %i) replaced by %j (%j) gives %j", (previous, start, end, inserted, options, text, caret) => {
    const result = run(previous, start, end, inserted, options);
    expect(result?.text ?? null).toBe(text);
    if (caret !== undefined) expect(result?.caret).toBe(caret);
  });

  it.each<Case>([
    ["", 0, 0, "1 234,56", { maxDecimals: 2 }, "1234.56"],
    ["", 0, 0, "1\u00a0234,56 zł", { maxDecimals: 2 }, "1234.56"],
    ["", 0, 0, "1.234,56", {}, "1234.56"],
    ["", 0, 0, "1,234.56", {}, "1234.56"],
    ["", 0, 0, "PLN 12,5", {}, "12.5"],
    ["9", 0, 1, "-7,5", negatives, "-7.5"],
    ["9", 0, 1, "-7,5", {}, null],
    ["9", 0, 1, "12-3", negatives, null],
    ["9", 0, 1, "1.2.3", {}, null],
    ["4.1", 3, 3, "0,5", {}, null],
    ["", 0, 0, "0,125", { maxDecimals: 2 }, null],
  ])("pasting into %j at [%i, %i) the text %j (%j) gives %j", (previous, start, end, inserted, options, text) => {
    expect(run(previous, start, end, inserted, options)?.text ?? null).toBe(text);
  });

  it.each([
    ["1", "-5", negatives, "-5"],
    ["2", "-3", negatives, "-3"],
    ["2", "-3", {}, "3"],
    ["10", "2,5", {}, "2.5"],
  ])("typing over the whole of %j the keys %j (%j) gives %j", (previous, keys, options, text) => {
    expect(typeOver(previous, 0, previous.length, keys, options)).toBe(text);
  });
});

describe("a refused key says why", () => {
  // [previous, caret, inserted, options, the hint shown]
  it.each<[string, number, string, DecimalOptions, string]>([
    ["5", 0, "-", {}, "Ta wartość nie może być ujemna"],
    ["", 0, "-5", {}, "Ta wartość nie może być ujemna"],
    ["1.25", 4, "9", { maxDecimals: 2 }, "Najwyżej 2 miejsca po przecinku"],
    ["1.2", 3, "5", { maxDecimals: 1 }, "Najwyżej 1 miejsce po przecinku"],
    ["1.2345", 6, "1", { maxDecimals: 4 }, "Najwyżej 4 miejsca po przecinku"],
    ["3.", 2, "5", { maxDecimals: 0 }, "Tylko liczby całkowite"],
    ["1.5", 3, ",", {}, "Liczba może mieć tylko jeden przecinek"],
    ["12", 2, "a", {}, "Wpisz cyfry, a części dziesiętne po przecinku"],
    ["12", 2, "5-", { allowNegative: true }, "Wpisz cyfry, a części dziesiętne po przecinku"],
  ])("%j, at %i, %j typed (%j): %j", (previous, caret, inserted, options, hint) => {
    const edit = editDecimalText(previous, caret, caret, inserted, options);
    expect(edit.accepted).toBe(false);
    if (!edit.accepted) expect(refusalHint(edit.reason, options.maxDecimals)).toBe(hint);
  });

  // The change check sees what the browser merged itself (deletions, input methods).
  it.each<[string, string, DecimalOptions, string]>([
    ["-5", "5", {}, "Ta wartość nie może być ujemna"],
    ["1.2.3", "1.23", {}, "Liczba może mieć tylko jeden przecinek"],
    ["1.234", "1.23", { maxDecimals: 2 }, "Najwyżej 2 miejsca po przecinku"],
    ["1x", "1", {}, "Wpisz cyfry, a części dziesiętne po przecinku"],
  ])("%j over %j (%j): %j", (typed, previous, options, hint) => {
    const verdict = checkDecimalText(typed, previous, options);
    expect(verdict.accepted).toBe(false);
    if (!verdict.accepted) expect(refusalHint(verdict.reason, options.maxDecimals)).toBe(hint);
  });
});

describe("the one number format of fields", () => {
  it.each([
    ["7.5", "7,5"],
    ["1234.5", "1234,5"],
    ["-0.25", "-0,25"],
    ["12", "12"],
    ["", ""],
  ])("the form's %j is shown as %j and read back", (stored, shown) => {
    expect(shownDecimal(stored)).toBe(shown);
    expect(storedDecimal(shown)).toBe(stored);
  });

  it.each<[string, number | undefined, string]>([
    ["7.5", 2, "7.50"],
    ["1234", 2, "1234.00"],
    ["7.", 2, "7.00"],
    ["-3.1", 2, "-3.10"],
    ["7.505", 2, "7.505"],
    ["4.25", 4, "4.2500"],
    ["7.5", undefined, "7.5"],
    ["", 2, ""],
    ["-", 2, "-"],
    [".", 2, "."],
  ])("%j completed to %s decimals is %j", (text, decimals, padded) => {
    expect(paddedDecimal(text, decimals)).toBe(padded);
  });
});
