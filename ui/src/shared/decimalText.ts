// The rule of the decimal text field: blanks go, commas become dots, only digits with at most
// one dot (and a leading "-" where negatives are allowed) pass, and a maximum of decimals
// refuses more digits after the dot than the previous text had.

import { pluralPl } from "./texts";

export type DecimalOptions = { allowNegative?: boolean; maxDecimals?: number };

// Why a key or a pasted text was refused, so the field can say so.
export type DecimalRefusal = "negative" | "decimals" | "separator" | "character";

export type DecimalVerdict = { accepted: true; text: string } | { accepted: false; reason: DecimalRefusal };

const decimalsOf = (text: string) => {
  const dot = text.indexOf(".");
  return dot < 0 ? 0 : text.length - dot - 1;
};

export function checkDecimalText(typed: string, previous: string, options: DecimalOptions = {}): DecimalVerdict {
  const text = typed.replace(/\s+/g, "").replaceAll(",", ".");
  const negativeAllowed = options.allowNegative === true || previous.startsWith("-");
  const pattern = negativeAllowed ? /^-?\d*(\.\d*)?$/ : /^\d*(\.\d*)?$/;
  if (!pattern.test(text)) return { accepted: false, reason: refusalOf(text) };
  const { maxDecimals } = options;
  if (maxDecimals !== undefined && decimalsOf(text) > maxDecimals && decimalsOf(text) > decimalsOf(previous))
    return { accepted: false, reason: "decimals" };
  return { accepted: true, text };
}

// White space before the caret that the cleaning removed, so the caret stays by its digit.
export function blanksBefore(typed: string, caret: number): number {
  return (typed.slice(0, caret).match(/\s/g) ?? []).length;
}

export type DecimalEdit = { accepted: true; text: string; caret: number } | { accepted: false; reason: DecimalRefusal };

// The reason a text that breaks the rule was refused: a character that is no digit, a second
// separator, or a minus where the field takes none.
function refusalOf(text: string): DecimalRefusal {
  if (/[^\d.-]/.test(text)) return "character";
  if (text.includes("-")) return /^-\d*(\.\d*)?$/.test(text) ? "negative" : "character";
  return "separator";
}

// The short sentence shown by a field that refused a key.
export function refusalHint(reason: DecimalRefusal, maxDecimals?: number): string {
  switch (reason) {
    case "negative":
      return "Ta wartość nie może być ujemna";
    case "decimals":
      return maxDecimals === 0
        ? "Tylko liczby całkowite"
        : `Najwyżej ${maxDecimals} ${pluralPl(maxDecimals ?? 0, "miejsce", "miejsca", "miejsc")} po przecinku`;
    case "separator":
      return "Liczba może mieć tylko jeden przecinek";
    case "character":
      return "Wpisz cyfry, a części dziesiętne po przecinku";
  }
}

// The field shows the decimal comma; the form keeps the dot that numbers are read with. The two
// forms have the same length, so a caret means the same place in both.
export const shownDecimal = (text: string) => text.replace(".", ",");
export const storedDecimal = (text: string) => text.replaceAll(",", ".");

// A finished entry with the field's fixed decimals ("7,5" → "7.50"); texts that are no number are
// left as they are.
export function paddedDecimal(text: string, decimals: number | undefined): string {
  if (decimals === undefined || !/^-?\d+(\.\d*)?$/.test(text)) return text;
  const [whole, fraction = ""] = text.split(".");
  return fraction.length >= decimals ? text : `${whole}.${fraction.padEnd(decimals, "0")}`;
}

// What a user puts into the field (a typed key or a pasted text) in a form the rule reads: blanks
// and currency names go, and where both separators occur the last one is the decimal one
// ("1.234,56" and "1,234.56" are both 1234.56).
function cleanInserted(inserted: string): string {
  let text = inserted.replace(/[\s\u00a0\u202f]+/g, "");
  if (text.length > 1) text = text.replace(/^(?:PLN|zł|EUR|USD)|(?:PLN|zł|EUR|USD)$/gi, "");
  const lastComma = text.lastIndexOf(",");
  const lastDot = text.lastIndexOf(".");
  if (lastComma >= 0 && lastDot >= 0) {
    const decimal = Math.max(lastComma, lastDot);
    text = text.slice(0, decimal).replace(/[.,]/g, "") + "." + text.slice(decimal + 1);
  }
  return text.replaceAll(",", ".");
}

// The field's text after `inserted` replaces the selection [start, end) of `previous`, and the
// caret after the insertion; refused when the result breaks the rule. The inserted text takes
// the selection's place as text: no digit of the selection survives. A leading minus in it
// makes the number negative (the sign sits in front, whatever the caret's place).
export function editDecimalText(
  previous: string,
  start: number,
  end: number,
  inserted: string,
  options: DecimalOptions = {},
): DecimalEdit {
  const wasNegative = previous.startsWith("-");
  const body = wasNegative ? previous.slice(1) : previous;
  const from = wasNegative ? Math.max(0, start - 1) : start;
  const to = wasNegative ? Math.max(0, end - 1) : end;
  const signSelected = wasNegative && start === 0 && end > 0;

  const cleaned = cleanInserted(inserted);
  const minus = cleaned.startsWith("-");
  const digits = minus ? cleaned.slice(1) : cleaned;
  if (!/^[\d.]*$/.test(digits)) return { accepted: false, reason: refusalOf(digits) };

  const before = body.slice(0, from);
  const unsigned = before + digits + body.slice(to);
  if (!/^\d*(\.\d*)?$/.test(unsigned)) return { accepted: false, reason: "separator" };
  const negative = minus || (wasNegative && !signSelected);
  if (negative && options.allowNegative !== true && !wasNegative) return { accepted: false, reason: "negative" };
  const { maxDecimals } = options;
  if (maxDecimals !== undefined && decimalsOf(unsigned) > maxDecimals && decimalsOf(unsigned) > decimalsOf(body))
    return { accepted: false, reason: "decimals" };
  const sign = negative ? "-" : "";
  return { accepted: true, text: sign + unsigned, caret: sign.length + before.length + digits.length };
}
