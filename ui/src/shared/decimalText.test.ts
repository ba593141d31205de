import { describe, expect, it } from "vitest";
import { editDecimalText, type DecimalOptions } from "./decimalText";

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
